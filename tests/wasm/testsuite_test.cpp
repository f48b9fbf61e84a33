// The WebAssembly core test suite, converted to JSON and binary modules at build time, run
// in one loop with the core limits the suite assumes and no metering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "wasm/wasm.hpp"

namespace velta::wasm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ValType type_of(const std::string& t) {
  if (t == "i32") return ValType::I32;
  if (t == "i64") return ValType::I64;
  if (t == "f32") return ValType::F32;
  if (t == "f64") return ValType::F64;
  if (t == "funcref") return ValType::FuncRef;
  if (t == "externref") return ValType::ExternRef;
  return ValType::V128;
}

// Host references are numbered from 0 in the scripts; 0 bits is null here.
Value value_of(const json& v) {
  ValType t = type_of(v.at("type").get<std::string>());
  std::string text = v.value("value", "");
  if (t == ValType::FuncRef || t == ValType::ExternRef) {
    return Value{t, text == "null" ? 0 : std::stoull(text) + 1};
  }
  return Value{t, std::stoull(text)};
}

bool matches(const json& want, const Value& got) {
  ValType t = type_of(want.at("type").get<std::string>());
  if (t != got.type) return false;
  std::string text = want.value("value", "");
  if (t == ValType::FuncRef || t == ValType::ExternRef) {
    if (text == "null") return got.bits == 0;
    if (text.empty()) return got.bits != 0;
    return got.bits == std::stoull(text) + 1;
  }
  if (text == "nan:canonical") {
    return t == ValType::F32 ? (got.bits & 0x7FFFFFFFu) == 0x7FC00000u
                             : (got.bits & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull;
  }
  if (text == "nan:arithmetic") {
    return t == ValType::F32 ? (got.bits & 0x7FC00000u) == 0x7FC00000u
                             : (got.bits & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
  }
  return got.bits == std::stoull(text);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

struct Tally {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
};

// One script: its own store, linker and named instances.
class ScriptRunner {
 public:
  ScriptRunner(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) { define_spectest(); }

  Tally run(const json& script) {
    for (const json& cmd : script.at("commands")) {
      std::string type = cmd.at("type").get<std::string>();
      std::string why;
      bool skipped = false;
      bool ok = step(type, cmd, why, skipped);
      if (skipped) {
        ++tally_.skipped;
      } else if (ok) {
        ++tally_.passed;
      } else {
        ++tally_.failed;
        if (tally_.failed <= 20) {
          ADD_FAILURE() << name_ << ":" << cmd.value("line", 0) << " " << type << ": " << why;
        }
      }
    }
    return tally_;
  }

 private:
  void define_spectest() {
    auto noop = [](Caller&, std::span<const std::uint64_t>, std::span<std::uint64_t>) { return Status{}; };
    using V = std::vector<ValType>;
    const std::pair<const char*, V> prints[] = {
        {"print", {}},
        {"print_i32", {ValType::I32}},
        {"print_i64", {ValType::I64}},
        {"print_f32", {ValType::F32}},
        {"print_f64", {ValType::F64}},
        {"print_i32_f32", {ValType::I32, ValType::F32}},
        {"print_f64_f64", {ValType::F64, ValType::F64}},
    };
    for (const auto& [name, params] : prints) (void)linker_.define_function("spectest", name, FuncType{params, {}}, noop);
    (void)linker_.define("spectest", "global_i32", store_.new_global(Value::i32(666), false));
    (void)linker_.define("spectest", "global_i64", store_.new_global(Value::i64(666), false));
    (void)linker_.define("spectest", "global_f32", store_.new_global(Value::f32_bits(0x4426A666u), false));
    (void)linker_.define("spectest", "global_f64", store_.new_global(Value::f64_bits(0x4084D4CCCCCCCCCDull), false));
    (void)linker_.define("spectest", "table", store_.new_table(ValType::FuncRef, 10, 20));
    (void)linker_.define("spectest", "memory", store_.new_memory(1, 2));
  }

  Result<Module> load(const json& cmd) { return compile(read_bytes(dir_ / cmd.at("filename").get<std::string>())); }

  Result<Instance> instantiate(const json& cmd) {
    auto module = load(cmd);
    if (!module) return Err("compile: " + module.error());
    return linker_.instantiate(store_, *module);
  }

  std::optional<Instance> target(const json& action) {
    if (action.contains("module")) {
      auto it = named_.find(action.at("module").get<std::string>());
      if (it == named_.end()) return std::nullopt;
      return it->second;
    }
    return current_;
  }

  Result<std::vector<Value>> perform(const json& action) {
    auto inst = target(action);
    if (!inst) return Err(std::string("no module"));
    std::string field = action.at("field").get<std::string>();
    if (action.at("type").get<std::string>() == "get") {
      auto v = inst->global_value(field);
      if (!v) return Err("no global " + field);
      return std::vector<Value>{*v};
    }
    std::vector<Value> args;
    for (const json& a : action.at("args")) args.push_back(value_of(a));
    return store_.call(*inst, field, args);
  }

  bool step(const std::string& type, const json& cmd, std::string& why, bool& skipped) {
    if (type == "module") {
      auto inst = instantiate(cmd);
      if (!inst) return why = inst.error(), false;
      current_ = *inst;
      if (cmd.contains("name")) named_.insert_or_assign(cmd.at("name").get<std::string>(), *inst);
      return true;
    }
    if (type == "register") {
      auto inst = cmd.contains("name") ? named_.find(cmd.at("name").get<std::string>()) != named_.end()
                                             ? std::optional<Instance>(named_.at(cmd.at("name").get<std::string>()))
                                             : std::nullopt
                                       : current_;
      if (!inst) return why = "nothing to register", false;
      auto st = linker_.define_instance(cmd.at("as").get<std::string>(), *inst);
      return st ? true : (why = st.error(), false);
    }
    if (type == "action") {
      auto r = perform(cmd.at("action"));
      return r ? true : (why = r.error(), false);
    }
    if (type == "assert_return") {
      auto r = perform(cmd.at("action"));
      if (!r) return why = "trapped: " + r.error(), false;
      const json& expected = cmd.at("expected");
      if (r->size() != expected.size()) return why = "result count", false;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (!matches(expected[i], (*r)[i])) {
          return why = "result " + std::to_string(i) + " got bits " + std::to_string((*r)[i].bits), false;
        }
      }
      return true;
    }
    if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = perform(cmd.at("action"));
      if (r) return why = "no trap", false;
      std::string text = cmd.at("text").get<std::string>();
      if (!starts_with(r.error(), text)) return why = "trap '" + r.error() + "', want '" + text + "'", false;
      return true;
    }
    if (type == "assert_invalid" || type == "assert_malformed") {
      if (cmd.value("module_type", "binary") != "binary") return skipped = true, true;
      auto m = load(cmd);
      return m ? (why = "accepted", false) : true;
    }
    if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      auto m = load(cmd);
      if (!m) return why = "compile: " + m.error(), false;
      auto inst = linker_.instantiate(store_, *m);
      if (inst) return why = "instantiated", false;
      std::string text = cmd.at("text").get<std::string>();
      if (!starts_with(inst.error(), text)) return why = "error '" + inst.error() + "', want '" + text + "'", false;
      return true;
    }
    return why = "unknown command", false;
  }

  fs::path dir_;
  std::string name_;
  Store store_{kSpecLimits};
  Linker linker_;
  std::optional<Instance> current_;
  std::map<std::string, Instance> named_;
  Tally tally_;
};

TEST(WasmSpecSuite, EveryBinaryCommandPasses) {
  fs::path dir = VELTA_WASM_TESTSUITE_DIR;
  std::vector<fs::path> scripts;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") scripts.push_back(e.path());
  }
  std::sort(scripts.begin(), scripts.end());
  ASSERT_EQ(scripts.size(), 90u);
  Tally total;
  for (const auto& path : scripts) {
    std::ifstream in(path);
    json script = json::parse(in);
    std::string name = path.stem().string();
    Tally t = ScriptRunner(dir, name).run(script);
    std::printf("%-28s %5d passed %3d failed %4d skipped\n", name.c_str(), t.passed, t.failed, t.skipped);
    total.passed += t.passed;
    total.failed += t.failed;
    total.skipped += t.skipped;
  }
  std::printf("%d passed, %d failed (%d text-format modules skipped)\n", total.passed, total.failed, total.skipped);
  EXPECT_EQ(total.failed, 0);
}

}  // namespace
}  // namespace velta::wasm
