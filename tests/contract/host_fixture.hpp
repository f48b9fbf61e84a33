#pragma once
// One instance of a module whose exports forward to the "env" imports, over a call state and
// an environment of plain maps; each call reports its result or trap and the units it took.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "contract/runtime/call_contract.hpp"
#include "contract/runtime/host_functions.hpp"
#include "wasm/wasm.hpp"

namespace velta::contract::test {

inline Bytes module_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELTA_WASM_MODULE_DIR) / (name + ".wasm"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Balances, stored key-value pairs, block hashes and contract code from maps.
class MapEnvironment : public CallEnvironment {
 public:
  Result<Bytes> read_code(const std::string& address) override {
    auto it = code.find(address);
    if (it == code.end()) return Err(std::string("Contract WASM not found"));
    return it->second;
  }
  Result<account::AccountRaw> read_account(const std::string& address, std::uint64_t) override {
    return account::AccountRaw{balance(address).value_or(0), address, std::nullopt};
  }
  std::optional<u128> balance(const std::string& address) override {
    auto it = balances.find(address);
    if (it == balances.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Bytes> kv_value(const std::string& key) override {
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> kv_keys(const std::string& prefix, std::size_t visit_limit) override {
    std::vector<std::string> out;
    std::size_t visited = 0;
    for (auto it = kv.lower_bound(prefix); it != kv.end() && visited < visit_limit; ++it, ++visited) {
      if (!it->first.starts_with(prefix)) break;
      out.push_back(it->first);
    }
    return out;
  }
  std::optional<std::string> block_hash(std::uint64_t slot) override {
    auto it = hashes.find(slot);
    if (it == hashes.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t fuel_available() override { return fuel; }

  std::map<std::string, Bytes> code;
  std::map<std::string, u128> balances;
  std::uint64_t fuel = UINT64_MAX;
  std::map<std::string, Bytes> kv;
  std::map<std::uint64_t, std::string> hashes;
};

struct HostRun {
  std::optional<std::int64_t> value;  // the result, when the function has one and did not trap
  std::string trap;                   // empty when it returned
  std::uint64_t units = 0;            // units taken
};

// One call: arguments, then the result or the trap, and the units taken.
struct HostRow {
  const char* name;
  std::string fn;
  std::vector<std::int64_t> args;
  std::optional<std::int64_t> value;
  std::string trap;
  std::uint64_t units;
};

class HostFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kUnits = 1'000'000;

  explicit HostFixture(std::string module = "host_calls") {
    state_.contract_address = "Contract1";
    state_.caller = "Caller1";
    state_.compute_units_remaining = std::make_shared<ComputeUnits>(kUnits);
    state_.compute_unit_budget = kUnits;
    state_.call_stack = std::make_shared<CallStack>();
    state_.env = &env_;
    EXPECT_TRUE(register_host_functions(linker_));
    auto compiled = wasm::compile(module_file(module));
    EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error());
    auto inst = linker_.instantiate(store_, *compiled);
    EXPECT_TRUE(inst) << (inst ? "" : inst.error());
    instance_.emplace(*inst);
  }

  HostRun run(const std::string& fn, std::vector<std::int64_t> args) {
    const wasm::FuncType* type = instance_->function_type(fn);
    EXPECT_NE(type, nullptr) << fn;
    std::vector<wasm::Value> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
      values.push_back(type->params[i] == wasm::ValType::I64 ? wasm::Value::i64(args[i])
                                                             : wasm::Value::i32(static_cast<std::int32_t>(args[i])));
    }
    const std::uint64_t before = state_.compute_units_remaining->load();
    auto out = store_.call(*instance_, fn, values);
    HostRun run;
    run.units = before - state_.compute_units_remaining->load();
    if (!out) {
      run.trap = out.error();
    } else if (!out->empty()) {
      run.value = out->front().type == wasm::ValType::I64 ? out->front().as_i64() : out->front().as_i32();
    }
    return run;
  }

  void check(const HostRow& row) {
    HostRun got = run(row.fn, row.args);
    EXPECT_EQ(got.trap, row.trap) << row.name;
    if (row.trap.empty()) {
      EXPECT_EQ(got.value, row.value) << row.name;
    }
    EXPECT_EQ(got.units, row.units) << row.name;
  }

  wasm::Memory memory() { return *wasm::Caller(store_, instance_->data()).memory("memory"); }
  void poke(std::uint32_t at, ByteView bytes) { ASSERT_TRUE(memory().write(at, bytes)); }
  void poke(std::uint32_t at, std::string_view text) { poke(at, ByteView(text_bytes(text))); }
  Bytes peek(std::uint32_t at, std::size_t n) {
    Bytes out(n);
    EXPECT_TRUE(memory().read(at, out));
    return out;
  }
  void set_units(std::uint64_t n) { state_.compute_units_remaining->store(n); }

  MapEnvironment env_;
  ContractHostState state_;
  wasm::Linker linker_;
  wasm::Store store_{wasm::kContractLimits, &state_};
  std::optional<wasm::Instance> instance_;
};

}  // namespace velta::contract::test
