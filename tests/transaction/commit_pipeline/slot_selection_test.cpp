// The choice of the next slot: empty and gap skips with their rate-limited lines, the wait
// for consensus, the per-tick bound, the stale-cursor fast-forward, the far-behind line, the
// end-of-tick publication, and the task's cadence on a test clock.
#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/commit_pipeline/pipeline_rig.hpp"
#include "tx_fabric/fabric.hpp"

namespace velta::transaction {
namespace {

using namespace std::chrono_literals;
using test::PipelineRig;
using test_support::CapturedLog;
using Level = util::log::Level;

TEST(CommitPipelineSelection, NoConsensusManagerDoesNothing) {
  PipelineRig rig;
  rig.manager = nullptr;
  rig.tick();
  EXPECT_EQ(rig.committed(), 0u);
}

TEST(CommitPipelineSelection, EmptySlotsAreSkippedInOneTickWithTheLineOnlyAtCountOne) {
  PipelineRig rig;
  rig.set_committed(2);
  rig.finalize(5);
  CapturedLog log;
  rig.tick();
  EXPECT_EQ(rig.committed(), 5u);
  EXPECT_TRUE(log.has("⏭️ [COMMIT PIPELINE] Skipping empty slot 3 (no hash, no proposals) [1 skipped]", Level::debug));
  EXPECT_EQ(log.count("Skipping empty slot"), 1u);
  EXPECT_EQ(rig.pipeline().skipped_run(), 3u);
}

TEST(CommitPipelineSelection, ProposalsWithoutAHash) {
  struct Case {
    const char* name;
    std::uint64_t proposal_slot;
    std::uint64_t committed_after;
    const char* line;
  };
  const Case cases[] = {
      {"at the finalized slot: waits", 5, 4,
       "⏳ Slot 5 has proposals but no finalized hash yet - waiting for consensus"},
      {"below the finalized slot: gap skip", 4, 5,
       "⏭️ [COMMIT PIPELINE] Gap-skip slot 4 (has proposals, no finalized hash, finalized_slot=5) [1 skipped]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRig rig;
    rig.set_committed(3);
    rig.finalize(5);
    rig.propose(rig.block_on(rig.genesis, c.proposal_slot));
    CapturedLog log;
    rig.tick();
    rig.tick();
    EXPECT_EQ(rig.committed(), c.committed_after);
    EXPECT_TRUE(log.contains(c.line));
  }
}

// A block proposed for a slot that finality passed over is never committed: the transactions
// drained into it go back to the fabric, once, even when the slot is walked again.
TEST(CommitPipelineSelection, GapSkippedProposalGivesItsTransactionsBackOnce) {
  PipelineRig rig;
  const std::vector<transaction::Transaction> txs = {test::transfer("alice", test::kBobAccount, 10, 5'000, 1),
                                                     test::transfer("carol", test::kDaveAccount, 4, 5'000, 2)};
  auto fabric = rig.fabric_that_drained(txs);
  ASSERT_EQ(tx_fabric::fabric_pending_total(*fabric), 0u);
  rig.set_committed(3);
  rig.finalize(5);
  rig.propose(rig.block_on(rig.genesis, 4, txs));
  CapturedLog log;
  rig.tick();
  EXPECT_EQ(rig.committed(), 5u);
  EXPECT_TRUE(log.contains(
      "[COMMIT PIPELINE] Slot 4: returned 2 of 2 transactions from 1 uncommitted proposal(s) to the fabric"));
  EXPECT_EQ(tx_fabric::fabric_pending_total(*fabric), 2u);

  // Drained into the next block, then the slot is walked again: nothing comes back twice.
  EXPECT_EQ(tx_fabric::fabric_drain_microbatches(*fabric, 100, {}, 20).size(), 2u);
  rig.set_committed(3);
  rig.tick();
  EXPECT_EQ(rig.committed(), 5u);
  EXPECT_EQ(tx_fabric::fabric_pending_total(*fabric), 0u);
}

TEST(CommitPipelineSelection, LongEmptyRunLogsAtOneHundredTwoHundredThenTheRunLength) {
  PipelineRig rig;
  rig.finalize(251, {{251, std::string(64, 'f')}});
  CapturedLog log;
  rig.tick();
  EXPECT_EQ(log.count("Skipping empty slot"), 3u);
  EXPECT_TRUE(log.contains("Skipping empty slot 1 (no hash, no proposals) [1 skipped]"));
  EXPECT_TRUE(log.contains("Skipping empty slot 100 (no hash, no proposals) [100 skipped]"));
  EXPECT_TRUE(log.contains("Skipping empty slot 200 (no hash, no proposals) [200 skipped]"));
  EXPECT_TRUE(log.has("⏭️ [COMMIT PIPELINE] Skipped 250 consecutive empty slots before slot 251", Level::info));
  EXPECT_EQ(rig.pipeline().skipped_run(), 0u);
  EXPECT_EQ(rig.committed(), 250u);
}

TEST(CommitPipelineSelection, AtMostTenThousandSlotsPerTick) {
  PipelineRig rig;
  rig.finalize(25'000);
  const std::uint64_t expected[] = {10'000, 20'000, 25'000, 25'000};
  for (std::uint64_t after : expected) {
    rig.tick();
    EXPECT_EQ(rig.committed(), after);
  }
}

TEST(CommitPipelineSelection, FastForwardBoundaries) {
  struct Case {
    const char* name;
    std::uint64_t target;
    std::uint64_t tip;  // slot of the chain's last block; 0: genesis only
    bool moves;
  };
  const Case cases[] = {
      {"gap of exactly 100,000", 100'000, 100'000, false},
      {"gap of 100,001", 100'001, 100'001, true},
      {"tip 64 below the target", 200'000, 200'000 - 64, true},
      {"tip 65 below the target", 200'000, 200'000 - 65, false},
      {"no materialized tip", 200'000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRig rig;
    if (c.tip != 0) rig.append(rig.block_on(rig.genesis, c.tip));
    rig.finalize(c.target);
    CapturedLog log;
    rig.tick();
    EXPECT_EQ(log.contains("Fast-forwarding stale commit cursor 0 -> "), c.moves);
    // A moved cursor walks the few slots left; an unmoved one walks its 10,000.
    EXPECT_EQ(rig.committed(), c.moves ? c.target : 10'000u);
    if (c.moves) {
      auto chain = runtime::run_to_completion(rig.io, rig.chain->read());
      EXPECT_EQ(chain->finalized_slot, c.target);
    }
  }
}

TEST(CommitPipelineSelection, FarBehindLineFromAGapOf1001) {
  const std::pair<std::uint64_t, bool> cases[] = {{1'000, false}, {1'001, true}};
  for (auto [gap, logged] : cases) {
    SCOPED_TRACE(gap);
    PipelineRig rig;
    rig.set_committed(7);
    rig.finalize(7 + gap);
    CapturedLog log;
    rig.tick();
    EXPECT_EQ(log.contains(fmt::format(
                  "⚡ [COMMIT PIPELINE] Far behind: committed_slot=7 finalized={} (gap={}). Processing sequentially (no "
                  "jump).",
                  7 + gap, gap)),
              logged);
  }
}

TEST(CommitPipelineSelection, PublicationNeverLowersWhatAnotherPathRaised) {
  PipelineRig rig;
  rig.finalize(10, {{5, std::string(64, 'f')}});
  rig.peers->peers = {"peer-1"};
  // While the tick looks for slot 5's block, another path commits far ahead.
  rig.peers->on_fetch = [&] {
    auto chain = rig.chain->try_write();
    ASSERT_TRUE(chain.has_value());
    (*chain)->committed_slot = 1'000;
    (*chain)->finalized_slot = 1'000;
  };
  rig.tick();
  auto chain = runtime::run_to_completion(rig.io, rig.chain->read());
  EXPECT_EQ(chain->committed_slot, 1'000u);
  EXPECT_EQ(chain->finalized_slot, 1'000u);
}

TEST(CommitPipelineSelection, PublicationRaisesTheFinalizedSlotAndSetsTheLag) {
  PipelineRig rig;
  {
    auto chain = runtime::run_to_completion(rig.io, rig.chain->write());
    chain->current_slot = 40;
  }
  rig.finalize(30);
  rig.tick();
  auto chain = runtime::run_to_completion(rig.io, rig.chain->read());
  EXPECT_EQ(chain->finalized_slot, 30u);
  EXPECT_EQ(metrics::metric_cells().finalization_lag_slots.load(), 10u);
  EXPECT_GE(metrics::metric_cells().finalized_slot.load(), 30u);
}

TEST(CommitPipelineTask, FirstTickAtOnceThenEveryHundredMilliseconds) {
  PipelineRig rig;
  rig.finalize(25'000);
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(rig.io, clock);
  runtime::TaskGroup tasks(rig.io.get_executor(), 1);
  // Runs what is ready (earlier runs to completion leave the context stopped).
  const auto poll = [&] {
    rig.io.restart();
    rig.io.poll();
  };
  CapturedLog log;
  ASSERT_TRUE(tasks.try_spawn(commit_pipeline_task(rig.services)));
  poll();
  EXPECT_TRUE(log.contains("🧵 Commit pipeline started (finalized-only gating, FIX-4 empty-slot-skip)"));
  EXPECT_EQ(rig.committed(), 10'000u);
  runtime::run_to_completion(rig.io, clock->advance(99ms));
  poll();
  EXPECT_EQ(rig.committed(), 10'000u);
  runtime::run_to_completion(rig.io, clock->advance(1ms));
  poll();
  EXPECT_EQ(rig.committed(), 20'000u);
  tasks.cancel_all();
  poll();
}

TEST(CommitPipelineNodeServices, ExecutionAnswersFromTheBlockingPool) {
  PipelineRig rig;
  CommitPipelineServices node = node_commit_pipeline_services(NodeHandle{rig.chain, rig.database, nullptr});
  blockchain::Block b = rig.block_on(rig.genesis, 1);
  b.leader_pubkey = "not a key";
  auto applied = runtime::run_to_completion(rig.io, node.apply_block(b, &rig.genesis));
  // A block from an unknown leader is refused; what matters is that the answer comes back.
  EXPECT_FALSE(applied.has_value());
}

TEST(PostSnapshotQuarantineDisabled, SwitchGrammar) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},    {"  TRUE \t", true}, {"Yes", true}, {"yes", true},       {"0", false},
      {"on", false},  {"y", false},        {"", false},   {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    test_support::ScopedEnv env("VELTA_FORCE_DISABLE_POST_SNAPSHOT_QUARANTINE", value);
    EXPECT_EQ(post_snapshot_quarantine_disabled(), expected);
  }
}

}  // namespace
}  // namespace velta::transaction
