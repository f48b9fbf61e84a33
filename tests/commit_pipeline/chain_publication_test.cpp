// Publication of a committed finalized block: the full commit of a block with transactions, a
// push refused after the durable batch and its later skip-path commit, and the burned fees
// of a block committed twice.
#include <gtest/gtest.h>

#include "storage/block_lookup.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "transaction/canonical.hpp"
#include "commit_pipeline/pipeline_rig.hpp"
#include "tx_fabric/fabric.hpp"

namespace velta::commit_pipeline {
namespace {

using test::PipelineRig;
using test_support::CapturedLog;

TEST(CommitPipelinePublication, VerifiedBlockIsCommittedEverywhere) {
  PipelineRig rig;
  const std::vector<transaction::Transaction> txs = {test::transfer("alice", "bob", 10, 1, 1),
                                                     test::transfer("bob", "carol", 4, 1, 2)};
  blockchain::Block b = rig.block_on(rig.genesis, 1, txs,
                                     test::consistent_result({{"alice", {89, {}}}, {"bob", {5, {}}}, {"carol", {4, {}}}}, 2));
  rig.propose(b);
  rig.finalize(1, {{1, b.hash}});
  CapturedLog log;
  rig.tick();

  EXPECT_EQ(rig.committed(), 1u);
  EXPECT_EQ(rig.tip().hash, b.hash);
  EXPECT_TRUE(log.contains(fmt::format(
      "✅ [COMMIT PIPELINE] Committed finalized slot 1 (orig_idx=1 hash={} author=LeaderKe apply=OK state_write=APPLIED)",
      b.hash.substr(0, 8))));
  EXPECT_TRUE(log.contains("📇 [COMMIT PIPELINE] Wrote 2 txs to CONFIRMED_TX_CF (slot 1)"));
  EXPECT_TRUE(rig.stored(storage::ACCOUNTS_CF, "carol").has_value());
  EXPECT_EQ(rig.stored(storage::META_CF, "accounts_committed_hash"), Bytes(b.hash.begin(), b.hash.end()));
  for (const auto& tx : txs) EXPECT_TRUE(rig.stored(storage::CONFIRMED_TX_CF, canonical_tx_hash(tx)).has_value());
  EXPECT_EQ(rig.pipeline().finalized_state_root(), b.state_root);
  EXPECT_FALSE(blockchain::ACCOUNTS_COMMITTED_BLOCKS().contains(b.hash));
  {
    auto proposed = runtime::run_to_completion(rig.io, rig.proposed.read());
    EXPECT_FALSE(proposed->contains(1));
    auto chain = runtime::run_to_completion(rig.io, rig.chain->read());
    EXPECT_EQ(chain->balances.at("bob"), u128{5});
    EXPECT_EQ(chain->burned_supply, u128{2});
    EXPECT_EQ(chain->processed_transactions, 2u);
    EXPECT_EQ(chain->finalized_hashes.at(1), b.hash);
  }
  auto ledger_block = runtime::run_to_completion(rig.io, rig.ledger->get_ledger_block(1));
  ASSERT_TRUE(ledger_block.has_value());
  EXPECT_EQ(ledger_block->hash, b.hash);
}

// A rival block proposed for a finalized slot is never committed: its transactions go back
// to the fabric when the slot's proposals are removed; the finalized block's stay out.
TEST(CommitPipelinePublication, RivalOfTheFinalizedBlockGivesItsTransactionsBack) {
  PipelineRig rig;
  const auto mine = test::transfer("alice", test::kBobAccount, 10, 5'000, 1);
  const auto rivals = test::transfer("carol", test::kDaveAccount, 4, 5'000, 2);
  auto fabric = rig.fabric_that_drained({mine, rivals});
  blockchain::Block b =
      rig.block_on(rig.genesis, 1, {mine}, test::consistent_result({{test::kBobAccount, {10, {}}}}));
  blockchain::Block rival = rig.block_on(rig.genesis, 1, {rivals});
  rig.propose(b);
  rig.propose(rival);
  rig.finalize(1, {{1, b.hash}});
  CapturedLog log;
  rig.tick();
  EXPECT_EQ(rig.tip().hash, b.hash);
  EXPECT_TRUE(log.contains(
      "[COMMIT PIPELINE] Slot 1: returned 1 of 1 transactions from 1 uncommitted proposal(s) to the fabric"));
  EXPECT_EQ(tx_fabric::fabric_pending_total(*fabric), 1u);
  EXPECT_TRUE(tx_fabric::fabric_has_signature(*fabric, rivals.signature));
}

TEST(CommitPipelinePublication, PushRefusedAfterTheDurableBatchIsFinishedThroughTheSkipPath) {
  PipelineRig rig;
  blockchain::Block b = rig.block_on(rig.genesis, 2, {}, test::consistent_result({{"alice", {3, {}}}}));
  blockchain::Block rival = rig.block_on(rig.genesis, 1);
  rig.propose(b);
  rig.finalize(2, {{2, b.hash}});
  rig.set_committed(1);
  // While the block executes, another block lands on the tip.
  rig.on_apply = [&] {
    auto chain = rig.chain->try_write();
    ASSERT_TRUE(chain.has_value());
    blockchain::append_replayed_block(*chain, rival);
  };
  CapturedLog log;
  rig.tick();
  EXPECT_TRUE(log.contains(fmt::format("🚫 [COMMIT PIPELINE] push_finalized_block_to_chain rejected slot 2 hash {}",
                                       b.hash.substr(0, 8))));
  EXPECT_TRUE(blockchain::ACCOUNTS_COMMITTED_BLOCKS().contains(b.hash));
  EXPECT_TRUE(rig.stored(storage::ACCOUNTS_CF, "alice").has_value());
  EXPECT_EQ(rig.committed(), 1u);

  // The rival goes; the parent is the tip again.
  rig.on_apply = nullptr;
  {
    auto chain = runtime::run_to_completion(rig.io, rig.chain->write());
    blockchain::reset_chain_for_replay(chain);
    blockchain::append_replayed_block(chain, rig.genesis);
  }
  rig.tick();
  EXPECT_TRUE(log.contains(fmt::format(
      "🛡️ [FIX-7A] Slot 2 block {} already account-committed — skipping apply_block (preventing double-apply)",
      b.hash.substr(0, 8))));
  EXPECT_TRUE(log.contains(fmt::format(
      "✅ [FIX-7A] Committed finalized slot 2 via skip-path (orig_idx=1 hash={} author=LeaderKe)", b.hash.substr(0, 8))));
  EXPECT_EQ(rig.applied.size(), 1u);
  EXPECT_EQ(rig.committed(), 2u);
  EXPECT_EQ(rig.tip().hash, b.hash);
  EXPECT_FALSE(blockchain::ACCOUNTS_COMMITTED_BLOCKS().contains(b.hash));
}

TEST(CommitPipelinePublication, BurnedFeesOfOneBlockAreCountedOnce) {
  PipelineRig rig;
  blockchain::Block b = rig.block_on(rig.genesis, 1, {}, test::consistent_result({{"alice", {1, {}}}}, 7));
  rig.finalize(1, {{1, b.hash}});
  for (int commit = 0; commit < 2; ++commit) {
    SCOPED_TRACE(commit);
    rig.propose(b);
    rig.tick();
    EXPECT_EQ(rig.committed(), 1u);
    auto chain = runtime::run_to_completion(rig.io, rig.chain->write());
    EXPECT_EQ(chain->burned_supply, u128{7});
    // Undo the commit in memory so the same block is committed again.
    blockchain::reset_chain_for_replay(chain);
    blockchain::append_replayed_block(chain, rig.genesis);
    chain->committed_slot = 0;
  }
  EXPECT_EQ(rig.applied.size(), 2u);
}

}  // namespace
}  // namespace velta::commit_pipeline
