#include "startup/validator_bootstrap.hpp"

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "network/peer_manager.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"

namespace velta::startup {
namespace {

std::array<std::uint8_t, 32> bootstrap_key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
}
std::string bootstrap_id_of(std::uint8_t n) { return util::base58_encode(bootstrap_key_of(n)); }

TEST(ValidatorBootstrap, TheKeyPairOfTheNodeNamedGenesis) {
  for (const auto& [id, genesis] : {std::pair<std::string, bool>{"genesis", true}, {"Genesis", false}, {"node-2", false}}) {
    int genesis_loads = 0;
    int validator_loads = 0;
    EXPECT_EQ(load_signing_keypair(id, [&] { ++genesis_loads; }, [&] { ++validator_loads; }), genesis) << id;
    EXPECT_EQ(genesis_loads, genesis ? 1 : 0) << id;
    EXPECT_EQ(validator_loads, genesis ? 0 : 1) << id;
  }
}

TEST(ValidatorBootstrap, TheStaticListKeepsFileOrderAndRepeats) {
  node::NodeConfig config;
  config.bootstrap_validators = std::vector<node::BootstrapValidator>{{"a", 1, {}}, {"b", 2, {}}};
  config.validator_discovery = node::ValidatorDiscoveryConfig{};
  config.validator_discovery->bootstrap_validators = {{"a", 3, {}, {}}};
  EXPECT_EQ(static_validator_list(config), (StaticValidatorList{{"a", 1}, {"b", 2}, {"a", 3}}));
  EXPECT_TRUE(static_validator_list(node::NodeConfig{}).empty());
}

TEST(ValidatorBootstrap, DiscoveryValidatorsGetAddressesOnlyFromAMatchingBootstrapNode) {
  node::NodeConfig config;
  config.bootstrap_nodes = {{"10.0.0.5", 9000, 9001, {}}, {"10.0.0.6", 9100, 9101, {}}};
  config.validator_discovery = node::ValidatorDiscoveryConfig{};
  config.validator_discovery->bootstrap_validators = {
      {"self", 1, std::string("10.0.0.5:9000"), {}},
      {"matching", 1, std::string("10.0.0.5:9000"), {}},
      {"other-port", 1, std::string("10.0.0.6:9000"), {}},
      {"host-name", 1, std::string("validator.example:9000"), {}},
      {"no-endpoint", 1, std::nullopt, {}},
      {"known", 1, std::string("10.0.0.5:9000"), {}},
  };
  const auto now = network::PeerClock::now();
  network::PeerManager peers(nullptr, nullptr, [now] { return now; });
  peers.peers().insert_or_assign("known", network::PeerInfo("known", now));
  test_support::CapturedLog log("info");
  register_bootstrap_validators(config, "self", peers);

  EXPECT_FALSE(peers.peers().contains("self"));
  const auto matching = peers.peers().get("matching");
  ASSERT_TRUE(matching);
  EXPECT_EQ(matching->quic_addr, network::SocketAddr::parse("10.0.0.5:9000"));
  EXPECT_EQ(matching->udp_addr, network::SocketAddr::parse("10.0.0.5:9001"));
  EXPECT_TRUE(log.contains("Registered validator matching (endpoint=Some(10.0.0.5:9000))"));
  for (const char* id : {"other-port", "host-name", "no-endpoint"}) {
    const auto record = peers.peers().get(id);
    ASSERT_TRUE(record) << id;
    EXPECT_FALSE(record->quic_addr) << id;
    EXPECT_FALSE(record->udp_addr) << id;
  }
  EXPECT_TRUE(log.contains("Registered validator other-po (endpoint=None)"));
  EXPECT_TRUE(log.contains("[BOOTSTRAP VALIDATOR] Ignoring invalid endpoint validator.example:9000 for host-nam: "));
  EXPECT_FALSE(peers.peers().get("known")->quic_addr);
  EXPECT_FALSE(log.contains("Registered validator known"));
  EXPECT_FALSE(log.contains("Registered validator self"));
}

TEST(ValidatorBootstrap, TheMergeOfTheConfiguredValidators) {
  const auto genesis_stake = [](std::string_view id) -> std::optional<std::uint64_t> {
    if (id == bootstrap_id_of(2)) return 5'000;
    return std::nullopt;
  };
  std::vector<genesis::ValidatorInfo> validators{genesis::ValidatorInfo(bootstrap_key_of(3), 70, false)};
  const std::string short_key = util::base58_encode(Bytes(31, 4));
  test_support::CapturedLog log("warn");
  const auto counts = merge_static_validators(
      validators, {{bootstrap_id_of(2), 100}, {bootstrap_id_of(2), 900}, {short_key, 1}, {bootstrap_id_of(3), 80}, {"0OIl", 1}}, bootstrap_id_of(3),
      genesis_stake);
  EXPECT_EQ(counts.added, 1U);
  EXPECT_EQ(counts.updated, 2U);  // the own entry: stake and online mark
  EXPECT_EQ(counts.skipped, 2U);
  ASSERT_EQ(validators.size(), 2U);
  EXPECT_LT(validators[0].public_key, validators[1].public_key);
  for (const auto& v : validators) {
    if (v.public_key == bootstrap_key_of(2)) {
      EXPECT_EQ(v.stake, 5'000U);  // the genesis stake beats the configured one
      EXPECT_FALSE(v.is_online);
      EXPECT_TRUE(v.auto_stake_assigned);
    } else {
      EXPECT_EQ(v.stake, 80U);
      EXPECT_TRUE(v.is_online);
    }
  }
  EXPECT_TRUE(log.contains("[Validator Cache] Bootstrap validator " + short_key.substr(0, 12) +
                           " has 31-byte key (expected 32)"));
  EXPECT_TRUE(log.contains("[Validator Cache] Failed to decode bootstrap validator 0OIl: "));

  std::vector<genesis::ValidatorInfo> same{genesis::ValidatorInfo(bootstrap_key_of(3), 80, true)};
  const auto none = merge_static_validators(same, {{bootstrap_id_of(3), 80}}, bootstrap_id_of(9), genesis_stake);
  EXPECT_EQ(none.added + none.updated + none.skipped, 0U);
}

TEST(ValidatorBootstrap, MergeSummaryLines) {
  test_support::CapturedLog log("debug");
  log_static_merge({1, 2, 0}, 77);
  EXPECT_TRUE(log.contains("[Validator Cache] Merged static validators from config (added=1, updated=2, total_stake=77)"));
  log_static_merge({0, 0, 0}, 0);
  EXPECT_TRUE(log.contains("[Validator Cache] Static validator merge made no changes"));
  log.clear();
  log_static_merge({0, 0, 1}, 0);
  EXPECT_TRUE(log.lines().empty());
  log_bft_validator_listing({});
  EXPECT_TRUE(log.contains("[BFT SYNC] After validator set refresh: 0 validators registered for BFT consensus"));
  EXPECT_EQ(log.lines().size(), 1U);
}

}  // namespace
}  // namespace velta::startup
