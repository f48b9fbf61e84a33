#pragma once
// Small fixtures shared by the genesis tests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scoped_cwd.hpp"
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

// A fresh directory under the system temp dir, removed with its contents at scope end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velta-genesis-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

using test_support::ScopedCwd;

// Keeps the messages written while alive; logging is silenced afterwards.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view filter = "info") {
    util::log::reinit_logging_for_testing(util::log::OutputOptions{
        util::log::LogFilter::from_value(std::string(filter)), false,
        [this](const util::log::Record& r) { messages.emplace_back(r.message); }});
  }
  ~CapturedLog() {
    util::log::reinit_logging_for_testing(util::log::OutputOptions{
        util::log::LogFilter::from_value("off"), false, [](const util::log::Record&) {}});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  bool contains(std::string_view text) const {
    for (const auto& m : messages) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> messages;
};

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
