#include "startup/production/production_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "startup/production/production_start.hpp"
#include "sync/sync_status.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::startup::production {
namespace {

using test_support::ScopedEnv;
constexpr std::uint64_t kRulesStake = 1'000'000'000;
constexpr std::uint64_t kRulesNow = 1'800'000'000;

TEST(ProductionRules, TwoThirdsThresholdRoundsUpWithoutOverflow) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {1, 1}, {3, 2}, {4, 3}, {100, 67}, {std::numeric_limits<std::uint64_t>::max(), 12297829382473034410u}};
  for (auto [total, need] : cases) EXPECT_EQ(two_thirds_threshold(total), need) << total;
}

TEST(ProductionRules, CheckpointQuorumNeedsTrustedCanonicalTwoThirds) {
  EXPECT_TRUE(checkpoint_quorum_confirmed(false, 10, "ab", 67, 100, true));
  EXPECT_FALSE(checkpoint_quorum_confirmed(false, 10, "ab", 66, 100, true));
  EXPECT_FALSE(checkpoint_quorum_confirmed(false, 10, "ab", 67, 100, false));
  EXPECT_FALSE(checkpoint_quorum_confirmed(true, 10, "ab", 67, 100, true));
  EXPECT_FALSE(checkpoint_quorum_confirmed(false, 0, "ab", 67, 100, true));
  EXPECT_FALSE(checkpoint_quorum_confirmed(false, 10, "", 67, 100, true));
  EXPECT_FALSE(checkpoint_quorum_confirmed(false, 10, "ab", 0, 0, true));
}

TEST(ProductionRules, ParentAttestationIsOnUnlessSwitchedOff) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true}, {" off ", false}, {"No", false}, {"0", false}, {"FALSE", false}, {"maybe", true}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("REQUIRE_PARENT_ATTESTATION", value);
    EXPECT_EQ(parent_attestation_required(), on) << value.value_or("<unset>");
  }
}

TEST(ProductionRules, SkipReasonNames) {
  set_skip_reason(ProductionSkipReason::production_timeout);
  EXPECT_EQ(current_skip_reason(), ProductionSkipReason::production_timeout);
  EXPECT_EQ(skip_reason_name(ProductionSkipReason::consensus_eligibility), "consensus_eligibility");
  EXPECT_EQ(skip_reason_name(ProductionSkipReason::none), "none");
}

TEST(ProductionRules, BacklogStallCountsFromTheLastDecrease) {
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(kRulesNow))};
  util::ScopedWallClock scoped{wall};
  sync::set_blocks_behind(0);
  EXPECT_FALSE(sync_backlog_stalled(30));  // no backlog
  sync::set_blocks_behind(10);
  sync::set_blocks_behind(5);  // decreases now
  EXPECT_FALSE(sync_backlog_stalled(0));
  wall.advance(std::chrono::seconds(29));
  EXPECT_FALSE(sync_backlog_stalled(30));
  wall.advance(std::chrono::seconds(1));
  EXPECT_TRUE(sync_backlog_stalled(30));
  sync::set_blocks_behind(0);
}

// Observations against a published snapshot of three validators of equal stake (need 2 of 3).
struct ObservationWorld {
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(kRulesNow))};
  util::ScopedWallClock scoped{wall};
  std::vector<genesis::ValidatorInfo> validators;
  ObservationWorld() {
    for (std::uint8_t i = 1; i <= 3; ++i) {
      genesis::ValidatorInfo v;
      v.public_key[0] = i;
      v.stake = kRulesStake;
      validators.push_back(v);
    }
    clear_peer_observations();
  }
  ~ObservationWorld() { clear_peer_observations(); }
  static PeerTipObservation tip(std::uint64_t slot, std::uint64_t stake, std::uint64_t at) {
    PeerTipObservation o;
    o.slot = slot;
    o.hash = "abcd";
    o.stake = stake;
    o.observed_at = at;
    return o;
  }
};

TEST(FreshRejoinObservations, AgeStakeAndFieldsDecide) {
  ObservationWorld w;
  const std::uint64_t need = two_thirds_threshold(3 * kRulesStake);
  struct Case {
    const char* name;
    std::optional<std::string> stale_setting;
    std::uint64_t age;
    std::uint64_t stake;
    std::uint64_t slot;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"exactly stale", std::nullopt, 30, need, 7, 7},
      {"one second older", std::nullopt, 31, need, 7, 0},
      {"zero limit, this second", "0", 0, need, 7, 7},
      {"zero limit, a second ago", "0", 1, need, 7, 0},
      {"negative limit is 30", "-1", 30, need, 7, 7},
      {"word limit is 30", "abc", 31, need, 7, 0},
      {"one below need", std::nullopt, 0, need - 1, 7, 0},
      {"slot 0", std::nullopt, 0, need, 0, 0},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELTA_REJOIN_STALE_SECS", c.stale_setting);
    publish_peer_tip_observation(ObservationWorld::tip(c.slot, c.stake, kRulesNow - c.age));
    EXPECT_EQ(fresh_rejoin_observations(w.validators).first, c.expected) << c.name;
  }
  auto never = ObservationWorld::tip(7, need, 0);
  publish_peer_tip_observation(never);
  EXPECT_EQ(fresh_rejoin_observations(w.validators).first, 0u);

  PeerFinalityObservation fin;
  fin.slot = 5;
  fin.hash = "ef";
  fin.stake = need;
  fin.observed_at = kRulesNow;
  publish_peer_finality_observation(fin);
  EXPECT_EQ(fresh_rejoin_observations(w.validators), (std::pair<std::uint64_t, std::uint64_t>{0, 5}));
  std::vector<genesis::ValidatorInfo> unstaked = w.validators;
  for (auto& v : unstaked) v.stake = 1;
  EXPECT_EQ(fresh_rejoin_observations(unstaked), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(HeartbeatWatchdog, FiresOnlyWhenBothLimitsAreExceeded) {
  auto sample = [](std::uint64_t age, std::optional<std::uint64_t> lag, bool recovery = false) {
    HeartbeatSample s;
    s.heartbeat_slot = 1000;
    s.heartbeat_time = kRulesNow - age;
    s.now = kRulesNow;
    s.wall_slot = lag ? std::optional(1000 + *lag) : std::nullopt;
    s.recovery_mode = recovery;
    return s;
  };
  EXPECT_FALSE(heartbeat_stale_detail(sample(121, 256), 120, 256));
  EXPECT_FALSE(heartbeat_stale_detail(sample(120, 257), 120, 256));
  EXPECT_FALSE(heartbeat_stale_detail(sample(10'000, std::nullopt), 120, 256));
  EXPECT_FALSE(heartbeat_stale_detail(sample(10'000, 10'000, true), 120, 256));
  HeartbeatSample none = sample(10'000, 10'000);
  none.heartbeat_time = 0;
  EXPECT_FALSE(heartbeat_stale_detail(none, 120, 256));
  EXPECT_EQ(heartbeat_stale_detail(sample(121, 257), 120, 256),
            "block production loop heartbeat stale for 121s; prod_slot=1000, wall_slot=1257, lag=257");
}

TEST(HeartbeatWatchdogDeathTest, StaleHeartbeatEndsTheProcessWith91) {
  HeartbeatSample s;
  s.heartbeat_slot = 1000;
  s.heartbeat_time = kRulesNow - 121;
  s.now = kRulesNow;
  s.wall_slot = 1257;
  heartbeat_watchdog_check(HeartbeatSample{1000, kRulesNow - 121, kRulesNow, 1256, false}, 120, 256);  // lag 256: runs on
  EXPECT_EXIT(heartbeat_watchdog_check(s, 120, 256), testing::ExitedWithCode(91), "");
}

TEST(ProductionLaunch, OnlyAValidatorNodeTypeStartsProduction) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"Validator", false}, {"fullnode", false}, {"validator", true}};
  for (const auto& [value, wanted] : cases) {
    ScopedEnv env("NODE_TYPE", value);
    EXPECT_EQ(production_thread_wanted(false), wanted) << value.value_or("<unset>");
  }
  ScopedEnv env("NODE_TYPE", "validator");
  EXPECT_FALSE(production_thread_wanted(true));
}

}  // namespace
}  // namespace velta::startup::production
