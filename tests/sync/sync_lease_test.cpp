#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/orphan_tips.hpp"
#include "sync/sync_settings.hpp"
#include "sync/sync_lease.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"

namespace velta::sync {
namespace {

using test_support::ScopedEnv;
using namespace std::chrono_literals;

// Frees whatever lease an earlier test left and installs a wall clock at `start` Unix seconds.
class LeaseTest : public ::testing::Test {
 protected:
  LeaseTest() : wall_(util::WallClock::time_point(std::chrono::seconds(1'700'000'000))), scoped_(wall_) {
    release_sync_lease(sync_lease_generation());
  }
  ~LeaseTest() override { release_sync_lease(sync_lease_generation()); }

  util::FakeWallClock wall_;
  util::ScopedWallClock scoped_;
};

struct SettingCase {
  const char* variable;
  std::optional<std::string> value;
  std::uint64_t expected;
};

TEST(SyncSettings, EachSettingFollowsItsGrammarAndClamp) {
  const std::vector<SettingCase> cases = {
      {"VELTA_SYNC_STALL_TIMEOUT_SECS", std::nullopt, 300},
      {"VELTA_SYNC_STALL_TIMEOUT_SECS", "0", 60},
      {"VELTA_SYNC_STALL_TIMEOUT_SECS", "10", 60},
      {"VELTA_SYNC_STALL_TIMEOUT_SECS", "1000", 750},
      {"VELTA_SYNC_STALL_TIMEOUT_SECS", " 120 ", 120},
      {"VELTA_SYNC_STALL_TIMEOUT_SECS", "+90", 90},
      {"VELTA_SYNC_STALL_TIMEOUT_SECS", "-5", 300},
      {"VELTA_SYNC_STALL_TIMEOUT_SECS", "abc", 300},
      {"VELTA_SYNC_LOCK_TIMEOUT_SECS", std::nullopt, 10},
      {"VELTA_SYNC_LOCK_TIMEOUT_SECS", "2", 5},
      {"VELTA_SYNC_LOCK_TIMEOUT_SECS", "500", 120},
      {"VELTA_SYNC_LOCK_TIMEOUT_SECS", "30", 30},
      {"VELTA_SNAPSHOT_SYNC_GAP_SLOTS", std::nullopt, 256},
      {"VELTA_SNAPSHOT_SYNC_GAP_SLOTS", "0", 64},
      {"VELTA_SNAPSHOT_SYNC_GAP_SLOTS", "20000", 10'000},
      {"VELTA_ORPHAN_MINORITY_PEERS", "0", 2},
      {"VELTA_ORPHAN_MINORITY_PEERS", "1", 2},
      {"VELTA_ORPHAN_MINORITY_PEERS", "300", 256},
      {"VELTA_ORPHAN_MINORITY_PEERS", " 3", 2},
      {"VELTA_ORPHAN_MINORITY_PEERS", "3", 3},
      {"VELTA_ORPHAN_MINORITY_REPEATS", "0", 5},
      {"VELTA_ORPHAN_MINORITY_REPEATS", "3", 5},
      {"VELTA_ORPHAN_MINORITY_REPEATS", "99999", 10'000},
      {"VELTA_ORPHAN_MINORITY_REPEATS", "5000000000", 5},
      {"VELTA_ORPHAN_MINORITY_REPEATS", "7 ", 5},
  };
  ScopedEnv quiet{{"NODE_TYPE", std::nullopt}, {"VELTA_LOW_RESOURCE", std::nullopt}, {"VELTA_LOW_RESOURCE_SYNC", std::nullopt}};
  for (const auto& c : cases) {
    ScopedEnv env(c.variable, c.value);
    const std::string name = c.variable;
    std::uint64_t got = 0;
    if (name == "VELTA_SYNC_STALL_TIMEOUT_SECS") got = sync_stall_timeout_secs();
    if (name == "VELTA_SYNC_LOCK_TIMEOUT_SECS") got = static_cast<std::uint64_t>(sync_lock_timeout().count());
    if (name == "VELTA_SNAPSHOT_SYNC_GAP_SLOTS") got = snapshot_sync_gap_slots();
    if (name == "VELTA_ORPHAN_MINORITY_PEERS") got = orphan_minority_peers();
    if (name == "VELTA_ORPHAN_MINORITY_REPEATS") got = orphan_minority_repeats();
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value.value_or("<unset>");
  }
}

TEST(SyncSettings, LowResourceModeLengthensOnlyTheDefaultLockTimeout) {
  struct Case {
    std::optional<std::string> node_type, low_resource, lock;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {" RPC ", std::nullopt, std::nullopt, 45},
      {"validator", std::nullopt, std::nullopt, 10},
      {std::nullopt, "yes", std::nullopt, 45},
      {" RPC ", std::nullopt, "30", 30},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"NODE_TYPE", c.node_type},
                  {"VELTA_LOW_RESOURCE", c.low_resource},
                  {"VELTA_LOW_RESOURCE_SYNC", std::nullopt},
                  {"VELTA_SYNC_LOCK_TIMEOUT_SECS", c.lock}};
    EXPECT_EQ(static_cast<std::uint64_t>(sync_lock_timeout().count()), c.expected)
        << c.node_type.value_or("-") << " " << c.low_resource.value_or("-") << " " << c.lock.value_or("-");
  }
}

TEST(SyncSettings, MovingTargetSwitchSpellings) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"YES", true}, {" true ", true}, {"1", true}, {"on", false}, {"2", false}, {"y", false}, {std::nullopt, false}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("VELTA_SYNC_EXTEND_MOVING_TARGET", value);
    EXPECT_EQ(extend_moving_target_enabled(), expected) << value.value_or("<unset>");
  }
}

TEST_F(LeaseTest, SilenceUpToTheStallTimeoutIsLiveAndOneSecondMoreInvalidatesOnce) {
  ScopedEnv env("VELTA_SYNC_STALL_TIMEOUT_SECS", std::nullopt);
  auto token = acquire_sync_lease();
  ASSERT_TRUE(token);
  EXPECT_FALSE(acquire_sync_lease());
  catch_up_owns_live_slots() = true;
  wall_.advance(300s);
  EXPECT_TRUE(check_sync_lease());
  EXPECT_TRUE(sync_lease_is_current(*token));

  test_support::CapturedLog log;
  wall_.advance(1s);
  EXPECT_FALSE(check_sync_lease());
  EXPECT_EQ(log.count("Sync owner made no progress for >300s (lease_age=301s)"), 1u);
  EXPECT_EQ(sync_lease_generation(), *token + 1);
  EXPECT_FALSE(sync_lease_is_current(*token));
  EXPECT_FALSE(catch_up_owns_live_slots().load());
  EXPECT_FALSE(check_sync_lease());
  EXPECT_EQ(log.count("invalidating stale lease"), 1u);
}

TEST_F(LeaseTest, ATouchKeepsTheLeaseAliveFromTheTouch) {
  auto token = acquire_sync_lease();
  ASSERT_TRUE(token);
  wall_.advance(200s);
  touch_sync_lease(*token);
  wall_.advance(250s);
  EXPECT_TRUE(check_sync_lease());
  release_sync_lease(*token);
  EXPECT_FALSE(check_sync_lease());
  EXPECT_FALSE(block_sync_active().load());
  EXPECT_EQ(sync_lease_generation(), *token);  // a release does not move the generation
}

TEST_F(LeaseTest, AStaleOwnerCanNeitherTouchNorReleaseItsSuccessor) {
  auto stale = acquire_sync_lease();
  ASSERT_TRUE(stale);
  wall_.advance(400s);
  EXPECT_FALSE(check_sync_lease());
  auto fresh = acquire_sync_lease();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, *stale + 2);
  catch_up_owns_live_slots() = true;

  wall_.advance(299s);
  touch_sync_lease(*stale);  // no effect: the fresh lease's progress stays at its start
  release_sync_lease(*stale);
  EXPECT_TRUE(block_sync_active().load());
  EXPECT_TRUE(catch_up_owns_live_slots().load());
  wall_.advance(2s);
  EXPECT_FALSE(check_sync_lease());  // 301 s since the fresh owner's last activity
}

TEST_F(LeaseTest, ConcurrentAcquirersGetExactlyOneToken) {
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (acquire_sync_lease()) winners.fetch_add(1);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(check_sync_lease());
}

TEST_F(LeaseTest, BacklogCountsOnlyUnderALiveLease) {
  set_blocks_behind(8);
  EXPECT_FALSE(sync_backlog_active());
  auto token = acquire_sync_lease();
  ASSERT_TRUE(token);
  EXPECT_TRUE(sync_backlog_active());
  set_blocks_behind(7);
  EXPECT_FALSE(sync_backlog_active());
  set_blocks_behind(0);
}

TEST(SyncRecords, LoadedTipSlotAndBootstrapTrust) {
  record_loaded_chain_tip_slot(4321);
  EXPECT_EQ(loaded_chain_tip_slot(), 4321u);

  ScopedEnv env("VELTA_FORCE_DISABLE_POST_SNAPSHOT_QUARANTINE", std::nullopt);
  EXPECT_FALSE(bootstrap_trust_active());
  set_post_snapshot_trust_source([] { return true; });
  EXPECT_TRUE(bootstrap_trust_active());
  {
    ScopedEnv off("VELTA_FORCE_DISABLE_POST_SNAPSHOT_QUARANTINE", "1");
    EXPECT_FALSE(bootstrap_trust_active());
  }
  set_post_snapshot_trust_source(nullptr);
}

class OrphanTipTest : public ::testing::Test {
 protected:
  OrphanTipTest() : clock_(util::MonotonicClock::time_point(std::chrono::hours(1))), scoped_(clock_) { reset_orphan_tips(); }
  ~OrphanTipTest() override { reset_orphan_tips(); }
  util::FakeMonotonicClock clock_;
  util::ScopedMonotonicClock scoped_;
  ScopedEnv env_{{"VELTA_ORPHAN_MINORITY_PEERS", std::nullopt}, {"VELTA_ORPHAN_MINORITY_REPEATS", std::nullopt}};
};

TEST_F(OrphanTipTest, TwoReportersOrFiveReportsFlagTheTip) {
  EXPECT_FALSE(orphan_tip_flagged(""));
  EXPECT_FALSE(orphan_tip_flagged("tip"));
  record_orphan_tip("tip", "a:1");
  EXPECT_FALSE(orphan_tip_flagged("tip"));
  record_orphan_tip("tip", "b:1");
  EXPECT_TRUE(orphan_tip_flagged("tip"));

  for (int i = 0; i < 4; ++i) record_orphan_tip("solo", "a:1");
  EXPECT_FALSE(orphan_tip_flagged("solo"));
  record_orphan_tip("solo", "a:1");
  EXPECT_TRUE(orphan_tip_flagged("solo"));
  clear_orphan_tip("solo");
  EXPECT_FALSE(orphan_tip_flagged("solo"));
}

TEST_F(OrphanTipTest, ReportsOlderThanAMinuteAreKeptButNotCountedAndDroppedAfterFourMinutes) {
  record_orphan_tip("tip", "a:1");
  clock_.advance(60s);
  record_orphan_tip("tip", "b:1");
  EXPECT_FALSE(orphan_tip_flagged("tip"));  // a's report is 60 s old
  for (int i = 0; i < 4; ++i) record_orphan_tip("tip", "a:1");
  EXPECT_TRUE(orphan_tip_flagged("tip"));  // a and b are both recent again

  clock_.advance(180s);  // a and b at 180 s: kept, not counted
  record_orphan_tip("other", "c:1");
  EXPECT_FALSE(orphan_tip_flagged("tip"));
  clock_.advance(60s);  // 240 s: dropped by the next record
  record_orphan_tip("tip", "c:1");
  for (int i = 0; i < 3; ++i) record_orphan_tip("tip", "c:1");
  EXPECT_FALSE(orphan_tip_flagged("tip"));  // c alone with 4 reports; a's 5 are gone
  record_orphan_tip("tip", "c:1");
  EXPECT_TRUE(orphan_tip_flagged("tip"));
}

TEST(RollbackIndexForAncestor, StepsBelowAnIndexHeldUnderAnotherHash) {
  std::deque<blockchain::Block> chain;
  for (std::uint64_t i = 0; i < 10; ++i) {
    blockchain::Block b;
    b.index = i;
    b.slot = i;
    b.hash = "local" + std::to_string(i);
    chain.push_back(b);
  }
  test_support::CapturedLog log;
  EXPECT_EQ(rollback_index_for_ancestor(chain, 0, "abc", "FORK RESOLUTION"), 0u);
  EXPECT_EQ(rollback_index_for_ancestor(chain, 7, "local7", "FORK RESOLUTION"), 7u);
  EXPECT_EQ(log.count("non-ancestor"), 0u);
  EXPECT_EQ(rollback_index_for_ancestor(chain, 7, "canonical7hash", "FORK RECOVERY"), 6u);
  EXPECT_EQ(log.count("[FORK RECOVERY] Local index 7 contains a non-ancestor hash; rolling back to 6 so canonical "
                      "ancestor canonica can be replayed"),
            1u);
  EXPECT_EQ(rollback_index_for_ancestor({}, 7, "x", "T"), 7u);
}

}  // namespace
}  // namespace velta::sync
