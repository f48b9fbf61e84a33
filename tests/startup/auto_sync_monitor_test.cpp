#include "startup/tasks/auto_sync_monitor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;

nlohmann::json status_of(std::uint64_t C, std::uint64_t H, std::uint64_t P, std::uint64_t S, std::uint64_t B) {
  return nlohmann::json{{"current_slot", C},          {"block_height", H}, {"max_peer_slot", P},
                        {"max_peer_block_height", H + B}, {"slots_behind", S}, {"blocks_behind", B},
                        {"is_synced", S == 0 && B == 0}};
}

TEST(AutoSyncMonitor, EffectiveGapTable) {
  struct Case {
    const char* name;
    nlohmann::json status;
    std::uint64_t poh_slot;
    std::uint64_t effective;
    std::uint64_t gating;
    bool skewed;
  };
  const std::vector<Case> cases = {
      {"level", status_of(100, 100, 100, 0, 0), 100, 0, 0, false},
      {"index skew on a non-producing node", status_of(990, 1000, 1000, 10, 80), 0, 10, 0, true},
      {"cross-node divergence", status_of(990, 1000, 1000, 10, 60), 995, 5, 0, true},
      {"materialized body gap", status_of(980, 1000, 990, 10, 10), 1000, 10, 0, false},
      {"small gap below both thresholds", status_of(100, 100, 200, 3, 12), 0, 12, 0, false},
      {"gap of 20 published", status_of(100, 100, 200, 3, 20), 0, 20, 20, false},
      {"slot lag over the threshold publishes a small gap", status_of(100, 100, 20'000, 10'000, 2), 0, 2, 2, false},
      {"negative and fractional keys count as 0",
       nlohmann::json{{"slots_behind", -4}, {"blocks_behind", 2.5}, {"is_synced", "no"}}, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AutoSyncRecord r = measure_auto_sync(c.status, c.poh_slot, kDefaultSyncSlotLagThreshold);
    EXPECT_EQ(r.effective_blocks_behind, c.effective);
    EXPECT_EQ(r.gating_value, c.gating);
    EXPECT_EQ(r.index_skewed, c.skewed);
  }
  const AutoSyncRecord odd = measure_auto_sync(nlohmann::json{{"is_synced", "no"}}, 0, 10);
  EXPECT_TRUE(odd.is_synced);
  EXPECT_DOUBLE_EQ(odd.local_fraction, 1.0);
}

TEST(AutoSyncMonitor, LagThresholdSetting) {
  for (const auto& [text, expected] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
           {"+200", 200}, {"-1", 10'000}, {"abc", 10'000}, {std::nullopt, 10'000}}) {
    ScopedEnv env("PRODUCTION_SYNC_SLOT_LAG_THRESHOLD", text);
    EXPECT_EQ(sync_slot_lag_threshold(), expected);
  }
}

TEST(AutoSyncMonitor, DecisionOrder) {
  auto path_of = [](std::uint64_t S, std::uint64_t E) {
    AutoSyncRecord r;
    r.slots_behind = S;
    r.effective_blocks_behind = E;
    return auto_sync_path(r, kDefaultNearTipSlots, kDefaultNearTipBlocks);
  };
  EXPECT_EQ(path_of(0, 0), AutoSyncPath::level);
  EXPECT_EQ(path_of(5, 3), AutoSyncPath::near_tip);
  EXPECT_EQ(path_of(0, 4), AutoSyncPath::level);
  EXPECT_EQ(path_of(0, 5), AutoSyncPath::chain_behind);
  EXPECT_EQ(path_of(200, 4), AutoSyncPath::slots_behind);
  EXPECT_EQ(path_of(129, 4), AutoSyncPath::slots_behind);
  EXPECT_EQ(path_of(9, 200), AutoSyncPath::chain_behind);
}

struct LatchProbe {
  bool complete = false;
  int marks = 0;
  bool lease = false;
  bool active = false;
  std::optional<std::uint64_t> finalized = 0;
  AutoSyncServices services() {
    AutoSyncServices s;
    s.is_startup_sync_complete = [this] { return complete; };
    s.mark_startup_sync_complete = [this] {
      complete = true;
      ++marks;
    };
    s.check_sync_lease = [this] { return lease; };
    s.is_sync_active = [this] { return active; };
    s.finalized_slot = [this]() -> runtime::Task<std::optional<std::uint64_t>> { co_return finalized; };
    return s;
  }
};

TEST(AutoSyncMonitor, LevelPathMarksTheLatchOnce) {
  CapturedLog log;
  LatchProbe probe;
  const AutoSyncServices services = probe.services();
  const AutoSyncRecord level = measure_auto_sync(status_of(10, 10, 10, 0, 0), 10, kDefaultSyncSlotLagThreshold);
  runtime::run_to_completion(auto_sync_decide(level, services));
  runtime::run_to_completion(auto_sync_decide(level, services));
  EXPECT_EQ(probe.marks, 1);
  EXPECT_EQ(log.count("Initial peer audit found no slot/block backlog; startup sync complete"), 1u);
  EXPECT_EQ(log.count("Node is synced (slots behind=0, blocks behind=0)"), 2u);
}

TEST(AutoSyncMonitor, LatchWaitsForAnEmptyGapAndNoSync) {
  struct Case {
    const char* name;
    std::uint64_t S;
    std::uint64_t B;
    bool lease;
    bool active;
  };
  for (const auto& c : std::vector<Case>{{"one block behind", 0, 1, false, false},
                                         {"one slot behind", 1, 0, false, false},
                                         {"a live lease", 0, 0, true, false},
                                         {"a running sync", 0, 0, false, true}}) {
    SCOPED_TRACE(c.name);
    LatchProbe probe;
    probe.lease = c.lease;
    probe.active = c.active;
    const AutoSyncServices services = probe.services();
    const AutoSyncRecord r = measure_auto_sync(status_of(10, 10, 10 + c.S, c.S, c.B), 10, kDefaultSyncSlotLagThreshold);
    runtime::run_to_completion(auto_sync_decide(r, services));
    EXPECT_EQ(probe.marks, 0);
  }
}

TEST(AutoSyncMonitor, FinalizedDivergenceWarning) {
  for (const auto& [finalized, warned] : std::vector<std::pair<std::uint64_t, bool>>{{49, true}, {50, false}, {0, false}}) {
    CapturedLog log;
    LatchProbe probe;
    probe.complete = true;
    probe.finalized = finalized;
    const AutoSyncServices services = probe.services();
    AutoSyncRecord r;
    r.max_peer_slot = 100;
    runtime::run_to_completion(auto_sync_level_path(r, services));
    EXPECT_EQ(log.contains("Finalized divergence detected"), warned) << finalized;
  }
}

TEST(AutoSyncMonitor, PauseChoice) {
  AutoSyncOutcome applied;
  applied.applied_blocks = 3;
  AutoSyncOutcome ran;
  ran.catch_up_ran = true;
  const AutoSyncOutcome none;
  EXPECT_EQ(auto_sync_pause(applied, 0, 0, 0), 250ms);
  EXPECT_EQ(auto_sync_pause(ran, 0, 0, 0), 1s);
  EXPECT_EQ(auto_sync_pause(none, 0, 5, 0), 1s);
  EXPECT_EQ(auto_sync_pause(none, 5, 0, 0), 1s);
  EXPECT_EQ(auto_sync_pause(none, 0, 0, 5), 1s);
  EXPECT_EQ(auto_sync_pause(none, 0, 0, 0), 5s);
  EXPECT_EQ(auto_sync_pause(none, 2, 0, 0), 2s);
}

TEST(AutoSyncMonitor, CyclePublishesOnlyWhatItMeasured) {
  LatchProbe probe;
  AutoSyncServices services = probe.services();
  std::vector<std::uint64_t> published;
  services.publish_blocks_behind = [&](std::uint64_t g) { published.push_back(g); };
  services.sync_blocks_behind = [] { return std::uint64_t{0}; };
  services.last_used_slot = [] { return std::uint64_t{0}; };
  services.status = []() -> runtime::Task<nlohmann::json> { co_return status_of(100, 100, 200, 3, 20); };
  const runtime::Duration pause = runtime::run_to_completion(auto_sync_cycle(services));
  EXPECT_EQ(published, std::vector<std::uint64_t>{20});
  EXPECT_EQ(pause, 1s);
  EXPECT_EQ(probe.marks, 0);
}

}  // namespace
}  // namespace velta::startup
