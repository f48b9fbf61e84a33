#pragma once
// Small fixtures shared by the validator directory tests: test keys, a test genesis with
// chosen validator stakes and a temporary store with the directory's column families.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/ed25519.hpp"
#include "genesis/genesis.hpp"
#include "node/config.hpp"
#include "node/config_json.hpp"
#include "staking/validator_info.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"

namespace velta::validator::test {

inline std::array<std::uint8_t, 32> test_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
}
inline std::string test_id(std::uint8_t n) { return util::base58_encode(test_key(n)); }

inline staking::ValidatorInfo info(std::uint8_t n, std::uint64_t stake, bool online = false) {
  staking::ValidatorInfo v;
  v.public_key = test_key(n);
  v.stake = stake;
  v.is_online = online;
  return v;
}

inline constexpr std::uint64_t kMin = 1'000'000'000;  // the default minimum validator stake

// A genesis whose validators are test keys with the given stakes.
class TestGenesis {
 public:
  explicit TestGenesis(std::vector<std::pair<std::uint8_t, std::uint64_t>> validators)
      : scoped_(config(validators), accounts(validators)) {
    if (!scoped_.ok()) throw std::runtime_error(scoped_.status().error());
  }

 private:
  static std::string config(const std::vector<std::pair<std::uint8_t, std::uint64_t>>& validators) {
    std::string list;
    for (const auto& [n, stake] : validators) {
      if (!list.empty()) list += ",";
      list += fmt::format(R"({{"pubkey":"{}","stake":{},"balance":700}})", test_id(n), stake);
    }
    return fmt::format(R"({{"block":{{"index":0}},"validators":[{}],"genesis_time":1}})", list);
  }
  static std::string accounts(const std::vector<std::pair<std::uint8_t, std::uint64_t>>& validators) {
    std::string list = R"({"name":"genesis","public_key":"treasury","balance":1000})";
    for (const auto& [n, stake] : validators) {
      const std::string v = test_id(n);
      list += fmt::format(
          R"(,{{"name":"validator","public_key":"{0}","balance":700,"storage_string":"validator"}})"
          R"(,{{"name":"vote","public_key":"vote_{0}","balance":0,"account_type":"vote","validator_identity":"{0}","last_vote_slot":0}})"
          R"(,{{"name":"stake","public_key":"stake_{0}","balance":{1},"account_type":"stake","validator_identity":"{0}"}})",
          v, stake);
    }
    return "[" + list + "]";
  }
  genesis::ScopedTestGenesis scoped_;
};

// A store under a fresh folder with the families the directory uses.
class TestStore {
 public:
  explicit TestStore(std::vector<std::string_view> families = {"default", "stakes", "validators_cf",
                                                                "validator_status"}) {
    auto store = storage::Store::open((dir_.path() / "db").string(), families);
    if (!store) throw std::runtime_error(store.error());
    db = *store;
  }
  test_support::TempDir dir_;
  std::shared_ptr<storage::Store> db;
};

// Writes a configuration file holding only `section` into `dir`; returns its path.
inline std::string write_discovery_config(const std::filesystem::path& dir, node::ValidatorDiscoveryConfig section) {
  node::NodeConfig config;
  config.validator_discovery = std::move(section);
  const auto path = (dir / "config.json").string();
  std::ofstream(path) << node::write_node_config_pretty(config);
  return path;
}

}  // namespace velta::validator::test
