// Application of a finalized block: the tip check, the refusal's rate limit, the finalized and
// synthetic parents, the staking-safety gate and the state-root policy with and without
// recovery mode.
#include <gtest/gtest.h>

#include "account/account_data.hpp"
#include "storage/schema.hpp"
#include "sync/sync_status.hpp"
#include "testing/captured_log.hpp"
#include "commit_pipeline/pipeline_rig.hpp"
#include "util/clock.hpp"

namespace velta::commit_pipeline {
namespace {

using namespace std::chrono_literals;
using test::PipelineRig;
using test_support::CapturedLog;

std::optional<u128> stored_balance(PipelineRig& rig, const std::string& address) {
  auto bytes = rig.stored(storage::ACCOUNTS_CF, address);
  if (!bytes) return std::nullopt;
  return account::decode_account_data_value(address, *bytes).value().balance;
}

TEST(CommitPipelineApply, TipCheck) {
  enum class Expect { acknowledged, applied, refused };
  struct Case {
    const char* name;
    std::function<blockchain::Block(PipelineRig&)> prepare;  // the finalized block of slot 1
    Expect expect;
  };
  const Case cases[] = {
      {"tip is the block",
       [](PipelineRig& rig) {
         blockchain::Block b = rig.block_on(rig.genesis, 1);
         rig.append(b);
         return b;
       },
       Expect::acknowledged},
      {"empty chain",
       [](PipelineRig& rig) {
         auto guard = runtime::run_to_completion(rig.io, rig.chain->write());
         blockchain::reset_chain_for_replay(guard);
         return rig.block_on(rig.genesis, 1);
       },
       Expect::applied},
      {"previous_hash of 64 zeros",
       [](PipelineRig& rig) {
         blockchain::Block parent = rig.genesis;
         parent.hash = std::string(64, '0');
         return rig.block_on(parent, 1);
       },
       Expect::applied},
      {"previous_hash of 63 zeros",
       [](PipelineRig& rig) {
         blockchain::Block parent = rig.genesis;
         parent.hash = std::string(63, '0');
         return rig.block_on(parent, 1);
       },
       Expect::refused},
      {"parent is not the tip",
       [](PipelineRig& rig) {
         blockchain::Block parent = rig.block_on(rig.genesis, 1);
         return rig.block_on(parent, 2);
       },
       Expect::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRig rig;
    sync::set_blocks_behind(0);
    blockchain::Block b = c.prepare(rig);
    rig.propose(b);
    {
      auto chain = runtime::run_to_completion(rig.io, rig.chain->write());
      chain->finalized_slot = 50;
    }
    rig.finalize(b.slot, {{b.slot, b.hash}});
    rig.set_committed(b.slot - 1);
    CapturedLog log;
    rig.tick();
    EXPECT_EQ(rig.applied.size(), c.expect == Expect::applied ? 1u : 0u);
    const bool refused = log.contains(fmt::format(
        "🚫 [COMMIT PIPELINE] Refusing inline rollback: finalized slot {} hash {} expects parent {}, but local tip is {}. "
        "Requesting quorum-backed sync repair.",
        b.slot, b.hash.substr(0, 8), b.previous_hash.substr(0, 8), rig.genesis.hash.substr(0, 8)));
    EXPECT_EQ(refused, c.expect == Expect::refused);
    if (c.expect == Expect::refused) {
      EXPECT_EQ(rig.missing_reports, (std::vector<std::uint64_t>{b.slot}));
      EXPECT_GE(sync::blocks_behind(), 1u);
      EXPECT_EQ(rig.committed(), b.slot - 1);
    }
    if (c.expect == Expect::acknowledged) {
      EXPECT_TRUE(log.contains(fmt::format(
          "✅ [COMMIT PIPELINE] Acknowledged already-materialized finalized slot 1 hash {} without replay",
          b.hash.substr(0, 8))));
      EXPECT_EQ(rig.committed(), 1u);
      auto chain = runtime::run_to_completion(rig.io, rig.chain->read());
      EXPECT_EQ(chain->finalized_hashes.at(1), b.hash);
      auto proposed = runtime::run_to_completion(rig.io, rig.proposed.read());
      EXPECT_FALSE(proposed->contains(1));
    }
  }
  sync::set_blocks_behind(0);
}

TEST(CommitPipelineApply, RefusalLineAtMostOncePerSecondPerSlot) {
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(1'800'000'000))};
  util::ScopedWallClock scoped{wall};
  PipelineRig rig;
  blockchain::Block other_tip = rig.block_on(rig.genesis, 1);
  rig.append(other_tip);
  blockchain::Block parent = rig.block_on(rig.genesis, 2);
  blockchain::Block b3 = rig.block_on(parent, 3);
  blockchain::Block b4 = rig.block_on(b3, 4);
  rig.propose(b3);
  rig.propose(b4);
  rig.set_committed(2);
  rig.finalize(3, {{3, b3.hash}, {4, b4.hash}});
  CapturedLog log;
  rig.tick();
  wall.advance(999ms);
  rig.tick();
  EXPECT_EQ(log.count("Refusing inline rollback: finalized slot 3"), 1u);
  wall.advance(1ms);
  rig.tick();
  EXPECT_EQ(log.count("Refusing inline rollback: finalized slot 3"), 2u);
  // A refusal for another slot is written at once.
  rig.set_committed(3);
  rig.finalize(4);
  rig.tick();
  EXPECT_EQ(log.count("Refusing inline rollback: finalized slot 4"), 1u);
  EXPECT_EQ(rig.missing_reports.size(), 4u);
}

TEST(CommitPipelineApply, ParentFromTheTrackerWhenNoneIsKnown) {
  PipelineRig rig;
  blockchain::Block a = rig.block_on(rig.genesis, 1, {}, test::consistent_result({{"alice", {7, {}}}}));
  rig.propose(a);
  rig.finalize(1, {{1, a.hash}});
  rig.tick();
  ASSERT_EQ(rig.committed(), 1u);
  ASSERT_EQ(rig.pipeline().finalized_state_root(), a.state_root);

  // The chain is gone (as after a restore) and the next block's parent is known nowhere.
  {
    auto guard = runtime::run_to_completion(rig.io, rig.chain->write());
    blockchain::reset_chain_for_replay(guard);
  }
  blockchain::Block unknown = rig.genesis;
  unknown.hash = std::string(64, 'd');
  blockchain::Block b = rig.block_on(unknown, 2);
  rig.propose(b);
  rig.finalize(2, {{2, b.hash}});
  CapturedLog log;
  rig.tick();
  ASSERT_EQ(rig.applied_parents.size(), 2u);
  const auto& synthetic = rig.applied_parents.back();
  ASSERT_TRUE(synthetic.has_value());
  EXPECT_EQ(synthetic->hash, unknown.hash);
  EXPECT_EQ(synthetic->previous_hash, std::string(64, '0'));
  EXPECT_EQ(synthetic->parent_hash, std::string(64, '0'));
  EXPECT_EQ(synthetic->state_root, a.state_root);
  EXPECT_TRUE(log.contains(fmt::format("🔗 [FIX-8A] Using synthetic finalized parent dddddddd with state_root {} for slot 2",
                                       a.state_root->substr(0, 16))));

  // Without a tracker value the block is applied without a parent.
  PipelineRig fresh;
  {
    auto guard = runtime::run_to_completion(fresh.io, fresh.chain->write());
    blockchain::reset_chain_for_replay(guard);
  }
  fresh.propose(b);
  fresh.finalize(2, {{2, b.hash}});
  fresh.set_committed(1);
  fresh.tick();
  ASSERT_EQ(fresh.applied_parents.size(), 1u);
  EXPECT_FALSE(fresh.applied_parents.front().has_value());
}

TEST(CommitPipelineApply, StakingTransactionsAreNeverAppliedHere) {
  struct Case {
    transaction::TransactionType type;
    bool applied;
  };
  const Case cases[] = {{transaction::TransactionType::WithdrawStake, false},
                        {transaction::TransactionType::TokenOp, true},
                        {transaction::TransactionType::Vote, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    PipelineRig rig;
    transaction::Transaction tx = test::transfer("alice", "bob", 0, 0);
    tx.transaction_type = c.type;
    blockchain::Block b = rig.block_on(rig.genesis, 1, {tx});
    rig.propose(b);
    rig.finalize(1, {{1, b.hash}});
    CapturedLog log;
    rig.tick();
    rig.tick();
    EXPECT_EQ(rig.applied.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(log.count("[COMMIT PIPELINE][STAKING-SAFETY] finalized slot 1 contains a staking transaction whose state "
                        "is outside the atomic block delta"),
              c.applied ? 0u : 2u);
    EXPECT_EQ(rig.commit_failures.size(), c.applied ? 0u : 2u);
    EXPECT_EQ(blockchain::is_emergency_resync_requested(), !c.applied);
    EXPECT_EQ(rig.committed(), c.applied ? 1u : 0u);
  }
}

TEST(CommitPipelineApply, StateRootMismatchIsCommittedOnlyInRecoveryMode) {
  for (bool recovery : {false, true}) {
    SCOPED_TRACE(recovery);
    PipelineRig rig;
    rig.recovery_mode = recovery;
    blockchain::Block b = rig.block_on(rig.genesis, 1);
    b.state_root = std::string(64, 'a');
    b.hash = blockchain::compute_block_hash(b);
    rig.results[b.hash] = test::consistent_result({{"alice", {5, {}}}});
    rig.propose(b);
    rig.finalize(1, {{1, b.hash}});
    CapturedLog log;
    rig.tick();
    EXPECT_TRUE(log.contains(fmt::format(
        "⚠️ [COMMIT PIPELINE] State root mismatch for finalized slot 1 (block={} local={}) — refusing to count "
        "convergence; unverified writes remain recovery-mode gated.",
        std::string(16, 'a'), rig.results[b.hash].state_root.substr(0, 16))));
    EXPECT_EQ(rig.gate_actions, (std::vector<std::string>{"commit_pipeline.apply_on_state_root_mismatch"}));
    if (!recovery) {
      EXPECT_EQ(rig.commit_failures, (std::vector<std::uint64_t>{1, 1}));
      EXPECT_TRUE(log.contains("🚫 [COMMIT PIPELINE] Not committing finalized slot 1 because local replay did not verify "
                               "state root"));
      EXPECT_TRUE(blockchain::is_emergency_resync_requested());
      EXPECT_FALSE(stored_balance(rig, "alice"));
      EXPECT_FALSE(rig.stored(storage::META_CF, "accounts_committed_hash"));
      EXPECT_FALSE(blockchain::ACCOUNTS_COMMITTED_BLOCKS().contains(b.hash));
      EXPECT_EQ(rig.tip().hash, rig.genesis.hash);
      EXPECT_EQ(rig.committed(), 0u);
    } else {
      EXPECT_EQ(rig.commit_failures, (std::vector<std::uint64_t>{1}));
      EXPECT_TRUE(log.contains("🔧 [FIX-8A] State root mismatch but APPLYING account writes anyway for finalized slot 1"));
      EXPECT_EQ(stored_balance(rig, "alice"), u128{5});
      // Unverified writes carry no state delta.
      EXPECT_FALSE(rig.stored(storage::STATE_DELTAS_CF, std::string(reinterpret_cast<const char*>(storage::be8(1).data()), 8)));
      EXPECT_TRUE(log.contains("apply=OK state_write=SKIPPED"));
      EXPECT_EQ(rig.committed(), 1u);
    }
  }
}

TEST(CommitPipelineApply, FailedApplyInRecoveryModeCommitsReconstructedBalances) {
  PipelineRig rig;
  rig.recovery_mode = true;
  rig.apply_error = "execution failed";
  rig.stored_accounts["A"] = account::AccountData{100, {}};
  rig.stored_accounts["X"] = account::AccountData{3, {}};
  rig.stored_accounts["Y"] = account::AccountData{kU128Max, {}};
  blockchain::Block b = rig.block_on(rig.genesis, 1,
                                     {test::transfer("A", "B", 10, 1, 1), test::transfer("B", "C", 4, 1, 2),
                                      test::transfer("X", "Y", 10, 0, 3), test::transfer("Z", "A", 0, 5, 4)});
  rig.propose(b);
  rig.finalize(1, {{1, b.hash}});
  CapturedLog log;
  rig.tick();
  EXPECT_EQ(rig.gate_actions, (std::vector<std::string>{"commit_pipeline.force_commit_after_apply_err"}));
  EXPECT_EQ(rig.commit_failures, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(log.contains("🔧 [FIX-8B] Reconstructed 5 account updates from block TXs for failed-apply slot 1"));
  const std::pair<const char*, u128> expected[] = {{"A", 89}, {"B", 5}, {"C", 4}, {"X", 0}, {"Y", kU128Max}};
  for (const auto& [address, balance] : expected) {
    SCOPED_TRACE(address);
    EXPECT_EQ(stored_balance(rig, address), balance);
  }
  EXPECT_FALSE(stored_balance(rig, "Z"));  // its only transaction moves nothing
  EXPECT_TRUE(log.contains("apply=FORCED state_write=SKIPPED"));
  EXPECT_EQ(rig.committed(), 1u);
  auto chain = runtime::run_to_completion(rig.io, rig.chain->read());
  EXPECT_EQ(chain->balances.at("A"), u128{89});
}

TEST(CommitPipelineApply, FailedApplyWithoutRecoveryModeWritesNothing) {
  PipelineRig rig;
  rig.apply_error = "execution failed";
  blockchain::Block b = rig.block_on(rig.genesis, 1, {test::transfer("A", "B", 10, 1)});
  rig.propose(b);
  rig.finalize(1, {{1, b.hash}});
  CapturedLog log;
  rig.tick();
  EXPECT_EQ(rig.commit_failures, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_TRUE(blockchain::is_emergency_resync_requested());
  EXPECT_FALSE(stored_balance(rig, "B"));
  EXPECT_EQ(rig.committed(), 0u);
}

}  // namespace
}  // namespace velta::commit_pipeline
