#include "startup/stake_threshold.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "node/config_cache.hpp"
#include "staking/min_stake.hpp"

namespace velta::startup {
namespace {

TEST(StakeThreshold, WithoutLoadedConfigurationTheDefaultsHaveNone) {
  EXPECT_EQ(configured_min_stake_threshold(), std::nullopt);
}

// The configuration cache and the minimum are process-wide: exercised in a child process.
[[noreturn]] void configured_minimum_decides(std::uint64_t threshold) {
  ::unsetenv("MIN_VALIDATOR_STAKE");
  node::NodeConfig config;
  config.validator_discovery.emplace().min_stake_threshold = threshold;
  node::CONFIG_CACHE.set(config);
  install_min_stake_threshold_provider();
  const bool ok = staking::effective_stake(threshold - 1) == 0 && staking::effective_stake(threshold) == threshold;
  std::_Exit(ok ? 0 : 1);
}

TEST(StakeThresholdDeathTest, ConfiguredThresholdIsTheMinimumValidatorStake) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(configured_minimum_decides(5000), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velta::startup
