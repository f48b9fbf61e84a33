#pragma once
// Small fixtures shared by the genesis tests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/temp_dir.hpp"
#include "util/log.hpp"

namespace velta::genesis::test {

inline std::filesystem::path networks_dir() { return std::filesystem::path(VELTA_SOURCE_DIR) / "config" / "networks"; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

using test_support::CapturedLog;
using test_support::ScopedCwd;
using test_support::TempDir;

}  // namespace velta::genesis::test

#include "crypto/ed25519.hpp"
#include "util/base58.hpp"

namespace velta::genesis::test {

// Base58 public key derived from a seed of 32 bytes `n`.
inline std::string test_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  auto kp = crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
  return util::base58_encode(kp.public_key);
}

// A small valid genesis: one validator V with its liquid, vote and stake accounts, and one
// plain liquid account.
struct TestGenesisDocs {
  std::string validator = test_key(7);
  std::string config() const {
    return R"({"block":{"index":0},"validators":[{"pubkey":")" + validator +
           R"(","stake":5000,"balance":700}],"genesis_time":1})";
  }
  std::string accounts() const {
    return R"([{"name":"genesis","public_key":"treasury","balance":1000},)"
           R"({"name":"validator","public_key":")" + validator + R"(","balance":700,"storage_string":"validator"},)"
           R"({"name":"vote","public_key":"vote_)" + validator + R"(","balance":0,"account_type":"vote","validator_identity":")" +
           validator + R"(","last_vote_slot":0},)"
           R"({"name":"stake","public_key":"stake_)" + validator + R"(","balance":5000,"account_type":"stake","validator_identity":")" +
           validator + R"("}])";
  }
};

}  // namespace velta::genesis::test
