#include "network/inbound_validator_rules.hpp"

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "node/config.hpp"

namespace velta::network::inbound_rules_test {
namespace {

node::NodeConfig config_with(std::optional<bool> allow_dynamic) {
  node::NodeConfig c;
  c.bootstrap_validators = std::vector<node::BootstrapValidator>{{"boot", 7, std::nullopt}, {"both", 1, std::nullopt}};
  if (allow_dynamic) {
    node::ValidatorDiscoveryConfig d;
    d.allow_dynamic_validators = *allow_dynamic;
    d.bootstrap_validators = {{"listed", 5, std::nullopt, std::nullopt}, {"both", 2, std::nullopt, std::nullopt}};
    c.validator_discovery = d;
  }
  return c;
}

TEST(InboundValidatorRulesTest, ConfiguredStakePrefersTheDiscoveryList) {
  const auto c = config_with(false);
  EXPECT_EQ(configured_validator_stake(c, "listed"), 5u);
  EXPECT_EQ(configured_validator_stake(c, "both"), 2u);
  EXPECT_EQ(configured_validator_stake(c, "boot"), 7u);
  EXPECT_EQ(configured_validator_stake(c, "other"), std::nullopt);
  EXPECT_EQ(configured_validator_stake(config_with(std::nullopt), "listed"), std::nullopt);
}

TEST(InboundValidatorRulesTest, StaticOnlyPolicy) {
  struct Case {
    std::optional<bool> allow_dynamic;
    const char* id;
    bool genesis;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, "other", false, true}, {true, "other", false, true},  {false, "other", false, false},
      {false, "other", true, true},         {false, "listed", false, true}, {false, "boot", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(validator_allowed_by_policy(config_with(c.allow_dynamic), c.id, c.genesis), c.allowed);
  }
}

crypto::Ed25519KeyPair key(std::uint8_t first) {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(first + i);
  return crypto::ed25519_keypair_from_seed(seed);
}

vornic::SignedVote vote(const crypto::Ed25519KeyPair& k, std::uint64_t slot, std::uint8_t block) {
  Hash32 hash{};
  hash.fill(block);
  return vornic::new_signed_vote(slot, hash, Hash32{}, 0, k, true);
}

TEST(InboundValidatorRulesTest, VotePairNeedsOneValidatorOneSlotTwoBlocksAndTwoSignatures) {
  const auto a = key(1);
  const auto b = key(2);
  auto forged = vote(a, 9, 2);
  forged.signature[0] ^= 1;
  struct Case {
    const char* name;
    vornic::SignedVote second;
    bool verified;
  };
  const Case cases[] = {
      {"double vote", vote(a, 9, 2), true},  {"same block", vote(a, 9, 1), false},
      {"other slot", vote(a, 10, 2), false}, {"other validator", vote(b, 9, 2), false},
      {"bad signature", forged, false},
  };
  const auto first = vote(a, 9, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_vote_pair(first, c.second), c.verified);
    EXPECT_EQ(verify_vote_pair(c.second, first), c.verified);
  }
}

}  // namespace
}  // namespace velta::network::inbound_rules_test
