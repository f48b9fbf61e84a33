// The repair tasks parent selection starts: the targeted repair and its window, the sync
// backlog rule, the single-flight flag, the stale-finality reset, and the hand-over from
// start_self_healing_tasks.
#include "blockchain/production/parent_repair.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "blockchain/production/block_proposal.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::blockchain::production {
namespace {

// Scripted services: records the backlog writes, the escape-hatch texts and the tasks, which
// it runs to completion at once.
struct RepairRig {
  std::uint64_t behind = 0;
  std::vector<std::uint64_t> behind_writes;
  std::vector<std::string> escapes;
  int started = 0;
  Result<std::uint64_t> sync_outcome = Err(std::string("block sync driver is not available"));

  ParentRepairServices services() {
    ParentRepairServices s;
    s.blocks_behind = [this] { return behind; };
    s.set_blocks_behind = [this](std::uint64_t v) {
      behind = v;
      behind_writes.push_back(v);
    };
    s.escape_hatch = [this](std::string_view reason) { escapes.emplace_back(reason); };
    s.block_sync_driver = [this](std::uint64_t, std::uint64_t) -> runtime::Task<Result<std::uint64_t>> {
      co_return sync_outcome;
    };
    s.spawn = [this](runtime::Task<void> task) {
      ++started;
      runtime::run_to_completion(std::move(task));
      return true;
    };
    return s;
  }
};

class ParentRepairTest : public ::testing::Test {
 protected:
  ParentRepairTest() { MISSING_TIP_REPAIR_IN_PROGRESS().store(false); }
  ~ParentRepairTest() override { MISSING_TIP_REPAIR_IN_PROGRESS().store(false); }
  test_support::ScopedEnv env_{kParentRepairWindowVar, std::nullopt};
  RepairRig rig_;
};

TEST_F(ParentRepairTest, GapDecidesBetweenNothingRepairAndSnapshotResync) {
  const std::string hash = "abcdef0123456789";
  repair_missing_parent(rig_.services(), 100, 100, hash, "missing_cm_tip_before_finalization");
  repair_missing_parent(rig_.services(), 100, 90, hash, "missing_cm_tip_before_finalization");
  EXPECT_TRUE(rig_.behind_writes.empty());
  EXPECT_EQ(rig_.started, 0);

  test_support::CapturedLog log;
  repair_missing_parent(rig_.services(), 100, 612, hash, "missing_cm_tip_after_finalization");
  EXPECT_EQ(rig_.started, 1);
  EXPECT_EQ(rig_.behind_writes, std::vector<std::uint64_t>{512});
  EXPECT_TRUE(log.contains("[PARENT SELECT] Starting targeted missing-tip repair for CM tip abcdef01 slot 612 from "
                           "local slot 100 (gap=512, reason=missing_cm_tip_after_finalization)"));
  EXPECT_TRUE(log.contains("[PARENT SELECT] Targeted missing-tip repair failed for slot 612: block sync driver is not "
                           "available"));
  EXPECT_FALSE(MISSING_TIP_REPAIR_IN_PROGRESS().load());

  rig_.behind = 0;
  rig_.behind_writes.clear();
  repair_missing_parent(rig_.services(), 100, 613, hash, "stall_escape_missing_cm_tip");
  EXPECT_EQ(rig_.started, 1);
  EXPECT_TRUE(rig_.behind_writes.empty());
  EXPECT_EQ(rig_.escapes,
            std::vector<std::string>{"consensus best tip abcdef01 at slot 613 is missing beyond targeted repair window 512"});
  EXPECT_TRUE(log.contains("[PARENT SELECT] Missing CM tip repair gap 513 exceeds targeted window 512; requested "
                           "authenticated snapshot repair without poisoning blocks_behind "
                           "(reason=stall_escape_missing_cm_tip)"));

  test_support::ScopedEnv narrow(kParentRepairWindowVar, "+10");
  repair_missing_parent(rig_.services(), 100, 111, hash, "r");
  EXPECT_EQ(rig_.escapes.size(), 2u);
  test_support::ScopedEnv padded(kParentRepairWindowVar, " 10");
  EXPECT_EQ(parent_missing_repair_slot_window(), kDefaultParentRepairWindow);
}

TEST_F(ParentRepairTest, BacklogRisesToTheGapButNeverFalls) {
  const struct {
    std::uint64_t before;
    std::uint64_t gap;
    std::uint64_t after;
  } cases[] = {{100, 40, 100}, {3, 40, 40}, {0, 1, 1}};
  for (const auto& c : cases) {
    rig_.behind = c.before;
    repair_missing_parent(rig_.services(), 1'000, 1'000 + c.gap, "h", "r");
    EXPECT_EQ(rig_.behind, c.after) << c.before << " " << c.gap;
  }
}

TEST_F(ParentRepairTest, SecondStartWhileOneRunsOnlyLogs) {
  MISSING_TIP_REPAIR_IN_PROGRESS().store(true);
  test_support::CapturedLog log;
  repair_missing_parent(rig_.services(), 10, 20, "h", "stall_escape_missing_cm_tip");
  EXPECT_EQ(rig_.started, 0);
  EXPECT_TRUE(log.has("[PARENT SELECT] Missing CM tip repair already in progress; skipping duplicate (target_slot=20, "
                      "reason=stall_escape_missing_cm_tip)",
                      util::log::Level::debug));
  EXPECT_TRUE(MISSING_TIP_REPAIR_IN_PROGRESS().load());
  // A repair that cannot be started frees the flag.
  MISSING_TIP_REPAIR_IN_PROGRESS().store(false);
  auto refusing = rig_.services();
  refusing.spawn = [](runtime::Task<void>) { return false; };
  repair_missing_parent(refusing, 10, 20, "h", "r");
  EXPECT_FALSE(MISSING_TIP_REPAIR_IN_PROGRESS().load());
  // A successful catch-up reports what it applied.
  rig_.sync_outcome = std::uint64_t{9};
  repair_missing_parent(rig_.services(), 10, 20, "h", "r");
  EXPECT_TRUE(log.contains("[PARENT SELECT] Targeted missing-tip repair finished for slot 20 (applied=9)"));
}

TEST_F(ParentRepairTest, StaleResetMovesTheManagerAndRaisesTheMarker) {
  test_support::CapturedLog log;
  runtime::run_to_completion(reset_stale_finality_pointers(nullptr, nullptr, "", 50, "r"));
  runtime::run_to_completion(reset_stale_finality_pointers(nullptr, nullptr, "h", 0, "r"));
  EXPECT_FALSE(log.contains("Reset stale finality"));

  const std::uint64_t marker = vornic::global_finalized_slot() + 1'000;
  runtime::run_to_completion(reset_stale_finality_pointers(nullptr, nullptr, "0123456789abcdef", marker, "why"));
  EXPECT_EQ(vornic::global_finalized_slot(), marker);
  EXPECT_TRUE(log.contains(fmt::format(
      "[PARENT SELECT] Reset stale finality/CM pointers to materialized local tip slot={} hash=01234567 (why)", marker)));

  auto manager = consensus::make_manager_handle(consensus::ConsensusManager({}, std::string(64, '0'), 0));
  runtime::run_to_completion(reset_stale_finality_pointers(manager, nullptr, "tiphash", 30, "why"));
  auto guard = runtime::run_to_completion(manager->read());
  EXPECT_EQ(guard->finalized_slot, 30u);
  EXPECT_EQ(guard->finalized_hashes.at(30), "tiphash");
  // The marker only rises.
  EXPECT_EQ(vornic::global_finalized_slot(), marker);
}

TEST_F(ParentRepairTest, SelectionRequestsReachTheRepairAndTheReset) {
  ParentSelectionRequests requests;
  requests.repair = RepairRequest{100, 140, "cafebabe00", "missing_cm_tip_before_finalization"};
  requests.stale_finality_reset = std::make_pair(std::string("feedface00"), std::uint64_t{1});
  int started = 0;
  auto repair = rig_.services();
  repair.spawn = nullptr;  // the repair starts through the same spawner as the reset
  test_support::CapturedLog log;
  start_self_healing_tasks(
      requests, nullptr,
      [&started](runtime::Task<void> task) {
        ++started;
        runtime::run_to_completion(std::move(task));
        return true;
      },
      repair);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(rig_.behind, 40u);
  EXPECT_TRUE(log.contains("[PARENT SELECT] Targeted missing-tip repair failed for slot 140"));
  EXPECT_TRUE(log.contains("[PARENT SELECT] Reset stale finality/CM pointers to materialized local tip slot=1 "
                           "hash=feedface (finalized pointer is ahead of/missing from materialized chain)"));
}

}  // namespace
}  // namespace velta::blockchain::production
