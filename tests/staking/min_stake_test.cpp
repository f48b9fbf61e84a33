#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "staking/min_stake.hpp"
#include "testing/env_guard.hpp"

namespace velta::staking {
namespace {

using testing::EnvGuard;

TEST(MinValidatorStake, Sources) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::uint64_t> configured;
    std::uint64_t expected;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 1'000'000'000},
      {"+500", 7, 500},
      {"500", std::nullopt, 500},
      {"0", 7, 7},
      {"abc", 7, 7},
      {" 5", 7, 7},
      {"-5", std::nullopt, 1'000'000'000},
      {"18446744073709551616", std::nullopt, 1'000'000'000},
      {std::nullopt, 0, 1'000'000'000},
  };
  for (const auto& c : cases) {
    EnvGuard env("MIN_VALIDATOR_STAKE", c.env);
    set_min_stake_threshold_provider([v = c.configured] { return v; });
    EXPECT_EQ(compute_min_validator_stake(), c.expected) << c.env.value_or("<unset>");
  }
  set_min_stake_threshold_provider(nullptr);
  EnvGuard env("MIN_VALIDATOR_STAKE", std::nullopt);
  EXPECT_EQ(compute_min_validator_stake(), kDefaultMinValidatorStake);
}

TEST(MinValidatorStake, FixedOnFirstUse) {
  EnvGuard env("MIN_VALIDATOR_STAKE", "+500");
  EXPECT_EQ(min_validator_stake(), 500u);
  env.set("9");
  EXPECT_EQ(min_validator_stake(), 500u);
  EXPECT_EQ(effective_stake(500), 500u);
  EXPECT_EQ(effective_stake(499), 0u);
  EXPECT_EQ(effective_stake(0), 0u);
  struct Info {
    std::uint64_t stake;
  };
  EXPECT_TRUE(is_consensus_eligible(Info{500}));
  EXPECT_FALSE(is_consensus_eligible(Info{499}));
  EXPECT_FALSE(is_consensus_eligible(Info{0}));
}

}  // namespace
}  // namespace velta::staking
