#include <gtest/gtest.h>

#include "startup/production/production_start.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::startup::production {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;

TEST(NodeTypeGate, OnlyExactlyValidatorWithConsensusOnTakesTheValidatorPath) {
  struct Case {
    std::optional<std::string> node_type;
    bool disable_consensus;
    bool validator_path;
    const char* line;
  };
  const Case cases[] = {
      {std::nullopt, false, false, "NODE_TYPE=fullnode — Skipping block production/BFT/finalizer"},
      {"Validator", false, false, "NODE_TYPE=Validator — Skipping block production/BFT/finalizer"},
      {"validator", true, false, "CONSENSUS DISABLED - Running as RPC fullnode, skipping block production/BFT/finalizer"},
      {"validator", false, true, "[STARTUP SYNC] Beginning critical chain synchronization..."},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"NODE_TYPE", c.node_type}, {"VELTA_RECOVERY_MODE", std::nullopt}});
    CapturedLog log("info");
    EXPECT_EQ(node_type_gate(c.disable_consensus), c.validator_path) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    if (c.disable_consensus) {
      EXPECT_FALSE(log.contains("NODE_TYPE=")) << c.line;
    }
    EXPECT_EQ(log.contains("PRE-SPAWN: About to spawn block production task"), c.validator_path) << c.line;
  }
}

TEST(HeartbeatWatchdog, WantedOnlyForAConsensusValidatorWithAnAgeLimit) {
  ScopedEnv env({{"NODE_TYPE", "validator"},
                 {"VELTA_PROD_HEARTBEAT_FATAL_SECS", "0"},
                 {"VELTA_PROD_HEARTBEAT_FATAL_SLOT_LAG", "lots"}});
  const HeartbeatLimits limits = HeartbeatLimits::from_env();
  EXPECT_EQ(limits.fatal_secs, 0U);
  EXPECT_EQ(limits.fatal_slot_lag, 256U);  // not a number: the default
  EXPECT_FALSE(heartbeat_watchdog_wanted(false, limits));
  EXPECT_TRUE(heartbeat_watchdog_wanted(false, HeartbeatLimits{}));
  EXPECT_FALSE(heartbeat_watchdog_wanted(true, HeartbeatLimits{}));
  ScopedEnv full("NODE_TYPE", "fullnode");
  EXPECT_FALSE(heartbeat_watchdog_wanted(false, HeartbeatLimits{}));
  ScopedEnv word("VELTA_PROD_HEARTBEAT_FATAL_SECS", "x");
  EXPECT_EQ(HeartbeatLimits::from_env().fatal_secs, 120U);
}

// A heartbeat that stopped at slot 1000 at time 0 while the wall clock runs on: each sleep of
// the fake clock moves time 15 s and the wall slot by `slots_per_sleep`.
struct FakeWatchdogClock {
  std::uint64_t now = 0;
  std::uint64_t wall_slot = 1000;
  std::uint64_t slots_per_sleep = 0;
  int sleeps_left = 0;
  bool heartbeat = true;
  bool recovery = false;

  bool sleep() {
    if (sleeps_left-- == 0) return false;
    now += 15;
    wall_slot += slots_per_sleep;
    return true;
  }
  HeartbeatSample sample() const {
    return HeartbeatSample{1000, heartbeat ? std::uint64_t{1} : std::uint64_t{0}, now + 1, wall_slot, recovery};
  }
  void run(std::uint64_t fatal_secs, std::uint64_t lag) {
    heartbeat_watchdog_loop(fatal_secs, lag, [this] { return sleep(); }, [this] { return sample(); });
  }
};

TEST(HeartbeatWatchdogDeathTest, StaleHeartbeatFarBehindTheWallClockExits91) {
  // The ninth period: age 135 s > 120 and lag 9 * 29 = 261 > 256.
  auto run_stale = [] {
    FakeWatchdogClock clock;
    clock.slots_per_sleep = 29;
    clock.sleeps_left = 100;
    clock.run(120, 256);
  };
  EXPECT_EXIT(run_stale(), testing::ExitedWithCode(91), "");
}

TEST(HeartbeatWatchdog, QuietWhileInStepNoHeartbeatOrRecovery) {
  FakeWatchdogClock in_step;  // lag stays at exactly 256
  in_step.wall_slot = 1000 + 256;
  in_step.sleeps_left = 20;
  in_step.run(120, 256);
  FakeWatchdogClock never;
  never.slots_per_sleep = 100;
  never.sleeps_left = 20;
  never.heartbeat = false;
  never.run(120, 256);
  FakeWatchdogClock recovering;
  recovering.slots_per_sleep = 100;
  recovering.sleeps_left = 20;
  recovering.recovery = true;
  recovering.run(120, 256);
  SUCCEED();  // none of them ended the process
}

TEST(TurboRegistry, CountsValidatorsAtOrAboveTheMinimumStake) {
  genesis::ValidatorSet set;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    genesis::ValidatorInfo v;
    v.public_key[0] = i;
    v.stake = i <= 3 ? 2'000'000'000 : 5;
    set.validators.push_back(v);
  }
  CapturedLog log("info");
  const TurboRegistryCounts counts = log_turbo_finality_registry(vornic::build_validator_snapshot(set).get());
  EXPECT_EQ(counts, (TurboRegistryCounts{3, 6'000'000'000, 2}));
  EXPECT_EQ(log_turbo_finality_registry(nullptr), (TurboRegistryCounts{0, 0, 0}));
  EXPECT_TRUE(log.contains("(validators=0, total_stake=0, ineligible_count=0)"));
  EXPECT_TRUE(log.contains("[TURBO FINALITY] Aggregator registry initialized (validators=3, total_stake=6000000000, "
                           "ineligible_count=2); Ed25519 vote path remains canonical"));
}

}  // namespace
}  // namespace velta::startup::production
