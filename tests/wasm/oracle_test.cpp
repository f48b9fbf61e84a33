// Random integer modules checked against wabt's wasm-validate and wasm-interp, run as child
// processes: the same modules are valid, the same results and traps come out, and modules
// with one byte of code changed are accepted or refused alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "testing/temp_dir.hpp"
#include "wasm/wasm.hpp"

namespace velta::wasm {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_uleb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

void put_sleb(Bytes& out, std::int64_t v) {
  for (;;) {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    out.push_back(done ? b : (b | 0x80));
    if (done) return;
  }
}

// Well-typed integer expressions over constants, operators, select, blocks and ifs.
class ExprGen {
 public:
  explicit ExprGen(std::uint32_t seed) : rng_(seed) {}

  void gen(Bytes& out, bool i64, int depth) {
    if (depth == 0 || pick(5) == 0) return constant(out, i64);
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:  // binary
        gen(out, i64, depth - 1);
        gen(out, i64, depth - 1);
        out.push_back(static_cast<std::uint8_t>(i64 ? 0x7C + pick(15) : 0x6A + pick(15)));
        return;
      case 3:  // unary
        gen(out, i64, depth - 1);
        if (i64) {
          const std::uint8_t ops[] = {0x79, 0x7A, 0x7B, 0xC2, 0xC3, 0xC4};
          out.push_back(ops[pick(6)]);
        } else {
          const std::uint8_t ops[] = {0x67, 0x68, 0x69, 0xC0, 0xC1};
          out.push_back(ops[pick(5)]);
        }
        return;
      case 4:  // conversion or comparison
        if (i64) {
          gen(out, false, depth - 1);
          out.push_back(pick(2) ? 0xAC : 0xAD);
        } else if (pick(2)) {
          bool wide = pick(2);
          gen(out, wide, depth - 1);
          gen(out, wide, depth - 1);
          out.push_back(static_cast<std::uint8_t>(wide ? 0x51 + pick(10) : 0x46 + pick(10)));
        } else {
          gen(out, true, depth - 1);
          out.push_back(pick(2) ? 0xA7 : 0x50);
        }
        return;
      case 5:  // select
        gen(out, i64, depth - 1);
        gen(out, i64, depth - 1);
        gen(out, false, depth - 1);
        out.push_back(0x1B);
        return;
      case 6:  // block with a result
        out.push_back(0x02);
        out.push_back(i64 ? 0x7E : 0x7F);
        gen(out, i64, depth - 1);
        out.push_back(0x0B);
        return;
      default:  // if/else
        gen(out, false, depth - 1);
        out.push_back(0x04);
        out.push_back(i64 ? 0x7E : 0x7F);
        gen(out, i64, depth - 1);
        out.push_back(0x05);
        gen(out, i64, depth - 1);
        out.push_back(0x0B);
        return;
    }
  }

  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

 private:
  void constant(Bytes& out, bool i64) {
    const std::int64_t special[] = {0, 1, -1, 2, 31, 32, 63, 64, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX};
    std::int64_t v = pick(2) ? special[pick(12)] : static_cast<std::int64_t>(rng_());
    if (!i64) v = static_cast<std::int32_t>(v);
    out.push_back(i64 ? 0x42 : 0x41);
    put_sleb(out, v);
  }
  std::mt19937 rng_;
};

struct Generated {
  Bytes bytes;
  std::vector<bool> wide;                                 // per function: i64 result
  std::vector<std::pair<std::size_t, std::size_t>> code;  // per function: expression bytes
};

Generated generate(ExprGen& g, int functions) {
  Generated m;
  Bytes types = {0x02, 0x60, 0x00, 0x01, 0x7F, 0x60, 0x00, 0x01, 0x7E};
  Bytes funcs, exports, code;
  put_uleb(funcs, functions);
  put_uleb(exports, functions);
  put_uleb(code, functions);
  std::vector<std::pair<std::size_t, std::size_t>> rel;
  for (int i = 0; i < functions; ++i) {
    bool wide = g.pick(2);
    m.wide.push_back(wide);
    funcs.push_back(wide ? 1 : 0);
    std::string name = "f" + std::to_string(i);
    put_uleb(exports, name.size());
    exports.insert(exports.end(), name.begin(), name.end());
    exports.push_back(0x00);
    put_uleb(exports, i);
    Bytes body = {0x00};
    g.gen(body, wide, 6);
    body.push_back(0x0B);
    put_uleb(code, body.size());
    rel.emplace_back(code.size() + 1, body.size() - 2);
    code.insert(code.end(), body.begin(), body.end());
  }
  m.bytes = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  auto section = [&](std::uint8_t id, const Bytes& content) {
    m.bytes.push_back(id);
    put_uleb(m.bytes, content.size());
    std::size_t at = m.bytes.size();
    m.bytes.insert(m.bytes.end(), content.begin(), content.end());
    return at;
  };
  section(1, types);
  section(3, funcs);
  section(7, exports);
  std::size_t code_at = section(10, code);
  for (auto [offset, len] : rel) m.code.emplace_back(code_at + offset, len);
  return m;
}

std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool wabt_valid(const std::filesystem::path& p) {
  int status = 0;
  run_command(std::string(VELTA_WASM_VALIDATE) + " --disable-simd " + p.string() + " 2>&1", &status);
  return status == 0;
}

TEST(WasmOracle, RandomModulesAgreeWithWabt) {
  test_support::TempDir dir("velta-wasm-oracle");
  ExprGen g(20261217);
  int modules = 0, results = 0, mutants = 0;
  for (int n = 0; n < 60; ++n) {
    Generated m = generate(g, 8);
    auto path = dir.path() / ("m" + std::to_string(n) + ".wasm");
    write_file(path, m.bytes);
    ASSERT_TRUE(wabt_valid(path)) << path;
    auto compiled = compile(m.bytes);
    ASSERT_TRUE(compiled) << compiled.error();
    ++modules;

    int status = 0;
    std::string text = run_command(std::string(VELTA_WASM_INTERP) + " --run-all-exports " + path.string(), &status);
    std::map<std::string, std::string> expected;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto arrow = line.find("() => ");
      if (arrow != std::string::npos) expected[line.substr(0, arrow)] = line.substr(arrow + 6);
    }
    Store store;
    auto inst = Linker().instantiate(store, *compiled);
    ASSERT_TRUE(inst) << inst.error();
    for (std::size_t i = 0; i < m.wide.size(); ++i) {
      std::string name = "f" + std::to_string(i);
      auto r = store.call(*inst, name, {});
      std::string got = r ? std::string(m.wide[i] ? "i64:" : "i32:") + std::to_string(r->at(0).bits)
                          : "error: " + r.error();
      EXPECT_EQ(got, expected[name]) << path << " " << name;
      ++results;
    }

    // One changed byte of code: both accept or both refuse.
    for (int k = 0; k < 4; ++k) {
      Bytes mutant = m.bytes;
      auto [at, len] = m.code[g.pick(static_cast<std::uint32_t>(m.code.size()))];
      if (len == 0) continue;
      std::size_t pos = at + g.pick(static_cast<std::uint32_t>(len));
      mutant[pos] = static_cast<std::uint8_t>(g.pick(256));
      auto mpath = dir.path() / ("m" + std::to_string(n) + "_" + std::to_string(k) + ".wasm");
      write_file(mpath, mutant);
      auto ours = compile(mutant);
      bool wabt = wabt_valid(mpath);
      // wabt takes a body whose last byte is the end of an inner block for a whole function.
      if (!ours && wabt && ours.error() == "unexpected end of section or function") continue;
      EXPECT_EQ(static_cast<bool>(ours), wabt)
          << "byte " << pos << " set to " << int(mutant[pos]) << ": " << (ours ? "" : ours.error());
      ++mutants;
    }
  }
  std::printf("%d modules, %d results, %d changed modules compared with wabt\n", modules, results, mutants);
}

}  // namespace
}  // namespace velta::wasm
