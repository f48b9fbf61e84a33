#include "vornic/consensus_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "node/config.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "vornic/domain_tags.hpp"

namespace velta::vornic {
namespace {

using test_support::ScopedEnv;

constexpr std::uint16_t kVersion = 7;

Hash32 fingerprint_under(const char* name, std::optional<std::string> value,
                         const node::NodeConfig& config = node::NodeConfig{}) {
  ScopedEnv env(name, value);
  return consensus_config_fingerprint(kVersion, Hash32{}, config);
}

TEST(ConsensusFingerprint, DomainTagIsFixed) {
  EXPECT_EQ(kConsensusConfigFingerprintTag, "VELTA_CONSENSUS_CONFIG_FP_V001");
}

// Pairs of settings that must give the same or different fingerprints.
TEST(ConsensusFingerprint, FollowsTheSwitchesAndSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> a, b;
    bool same;
  };
  const Case cases[] = {
      {"VELTA_ENABLE_FAST_SLOTS", "1", std::nullopt, false},
      {"VELTA_ENABLE_FAST_SLOTS", "1", "yes", true},
      {"VELTA_ENABLE_FAST_SLOTS", "on", " TRUE ", true},  // the common switch grammar here
      {"ALLOW_DEGRADED_PRODUCTION", "1", "0", false},
      {"REQUIRE_PARENT_ATTESTATION", "False", "0", true},
      {"REQUIRE_PARENT_ATTESTATION", "disabled", std::nullopt, true},
      {"REQUIRE_PARENT_ATTESTATION", "False", std::nullopt, false},
      {"VELTA_STAKING_ATOMIC_ACTIVATION_SLOT", std::nullopt, "0", false},
      {"VELTA_RR_SLOTS_PER_LEADER", "0", "12", true},
      {"VELTA_RR_SLOTS_PER_LEADER", "4", "12", false},
      {"COMMITTEE_MAX_VALIDATORS", " 0 ", "200", true},
      {"MAX_FINALIZATION_LAG", " 600", "512", true},  // not trimmed: the default
      {"VELTA_EVM_CHAIN_ID", "0", "7789", true},  // a network constant: the variable is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fingerprint_under(c.name, c.a) == fingerprint_under(c.name, c.b), c.same)
        << c.name << " " << c.a.value_or("<unset>") << " vs " << c.b.value_or("<unset>");
  }
  EXPECT_NE(consensus_config_fingerprint(7, Hash32{}, node::NodeConfig{}),
            consensus_config_fingerprint(8, Hash32{}, node::NodeConfig{}));
}

TEST(ConsensusFingerprint, HashesTheStaticValidatorTableOnlyWithoutDynamicValidators) {
  const node::NodeConfig no_discovery;
  node::NodeConfig fixed;
  fixed.validator_discovery.emplace();
  fixed.validator_discovery->allow_dynamic_validators = false;
  node::NodeConfig dynamic = fixed;
  dynamic.validator_discovery->allow_dynamic_validators = true;
  const Hash32 zero{};
  EXPECT_EQ(consensus_config_fingerprint(kVersion, zero, no_discovery),
            consensus_config_fingerprint(kVersion, zero, dynamic));
  EXPECT_NE(consensus_config_fingerprint(kVersion, zero, no_discovery),
            consensus_config_fingerprint(kVersion, zero, fixed));

  node::NodeConfig one = fixed;
  one.bootstrap_validators = std::vector<node::BootstrapValidator>{{"ExtraValidatorKey", 5, std::nullopt}};
  node::NodeConfig twice = one;
  twice.validator_discovery->bootstrap_validators.push_back({"ExtraValidatorKey", 5, std::nullopt, std::nullopt});
  EXPECT_NE(consensus_config_fingerprint(kVersion, zero, fixed), consensus_config_fingerprint(kVersion, zero, one));
  EXPECT_EQ(consensus_config_fingerprint(kVersion, zero, one), consensus_config_fingerprint(kVersion, zero, twice));
  // Adding the same validator to a table with a dynamic set changes nothing.
  node::NodeConfig dynamic_one = dynamic;
  dynamic_one.bootstrap_validators = one.bootstrap_validators;
  EXPECT_EQ(consensus_config_fingerprint(kVersion, zero, dynamic),
            consensus_config_fingerprint(kVersion, zero, dynamic_one));
}

TEST(ConsensusReport, UsesZeroBytesForABadHashAndSortsItsKeys) {
  const std::string text = consensus_config_report(kVersion, "zz");
  const auto ordered = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(ordered.size(), 41u);
  std::string previous;
  for (const auto& [key, value] : ordered.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ(ordered["config_fingerprint_hash"], util::hex_encode(consensus_config_fingerprint(kVersion, Hash32{})));
  EXPECT_EQ(ordered["protocol_version"], kVersion);
  EXPECT_EQ(ordered["ticks_per_slot"], 16);
  EXPECT_EQ(ordered["slots_per_epoch"], 172800);
  EXPECT_EQ(ordered["finality_inactivity_leak"], false);
  EXPECT_EQ(ordered["legacy_vote_switches_in_production"], false);
  EXPECT_EQ(ordered["state_root_hard_reject"], true);
  EXPECT_EQ(ordered["slot_state_path"], "./data/validator_default/consensus/slot_state.txt");
  EXPECT_EQ(ordered["genesis_hash_path"], "./data/validator_default/consensus/genesis_hash.txt");

  Hash32 long_hash{};
  long_hash.fill(0xab);
  const std::string longer = util::hex_encode(long_hash) + "cdcd";
  EXPECT_EQ(nlohmann::json::parse(consensus_config_report(kVersion, longer))["config_fingerprint_hash"],
            util::hex_encode(consensus_config_fingerprint(kVersion, long_hash)));
}

TEST(ConsensusClockHelpers, FiveSecondGateAndUnixTime) {
  util::FakeWallClock clock(util::WallClock::time_point(std::chrono::seconds(100)));
  util::ScopedWallClock scoped(clock);
  EXPECT_EQ(unix_time_ms(), 100'000u);
  EXPECT_TRUE(five_second_gate());
  EXPECT_FALSE(five_second_gate());
  clock.set(util::WallClock::time_point(std::chrono::seconds(104)));
  EXPECT_FALSE(five_second_gate());
  clock.set(util::WallClock::time_point(std::chrono::seconds(105)));
  EXPECT_TRUE(five_second_gate());
  clock.set(util::WallClock::time_point(std::chrono::seconds(-3)));
  EXPECT_EQ(unix_time_ms(), 0u);
}

}  // namespace
}  // namespace velta::vornic

namespace velta::vornic {
namespace {

TEST(EvmChainId, IsTheNetworkConstantWhateverTheVariableSays) {
  test_support::CapturedLog log;
  for (const char* value : {"1", "7789", "1"}) {
    test_support::ScopedEnv env("VELTA_EVM_CHAIN_ID", std::string(value));
    EXPECT_EQ(evm_chain_id(), 7789u) << value;
  }
  // At most once per process (an earlier test may have had it already).
  EXPECT_LE(log.count("Ignoring VELTA_EVM_CHAIN_ID="), 1u);
}

}  // namespace
}  // namespace velta::vornic
