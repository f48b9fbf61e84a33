// Finality adoption and the common-ancestor search against fake peers on 127.0.0.1.
#include "sync/finality_adoption.hpp"

#include <gtest/gtest.h>

#include "sync/common_ancestor.hpp"
#include "sync/history_source.hpp"
#include "sync/repair_fixture.hpp"
#include "testing/captured_log.hpp"

namespace velta::sync {
namespace {

using namespace sync_test;

class LocalChainTest : public ::testing::Test {
 protected:
  void local_chain(const std::vector<blockchain::Block>& blocks) {
    auto w = chain_->try_write();
    (*w)->chain.assign(blocks.begin(), blocks.end());
  }
  boost::asio::io_context ctx_;
  RepairWorld world_;
  std::shared_ptr<blockchain::ChainLock> chain_ = std::make_shared<blockchain::ChainLock>();
  FakeSyncPeer peer_{ctx_};
};

class FinalityAdoptionTest : public LocalChainTest {
 protected:
  FinalityAdoptionTest() {
    local_chain(local_);
    world_.engine_finalized = SlotHash{10, local_[1].hash};
    world_.advance_answer = true;
  }
  void report(std::uint64_t slot, const std::string& hash) {
    peer_.on_json("/api/chain_info", nlohmann::json{{"finalized_slot", slot}, {"finalized_hash", hash}}.dump());
  }
  bool adopt() { return run_on(ctx_, finality_adoption(peer_.address(), "post-sync-applied", chain_, world_.sources())); }

  std::vector<blockchain::Block> local_ = hashed_chain({0, 10, 11, 12});
};

TEST_F(FinalityAdoptionTest, APeerSlotAboveTheTipIsCappedToTheTipAndProvenByTheBlock) {
  report(50, "remote50");
  serve_blocks(peer_, local_);
  test_support::CapturedLog log;
  EXPECT_TRUE(adopt());
  ASSERT_EQ(world_.advanced.size(), 1u);
  EXPECT_EQ(world_.advanced[0], (SlotHash{12, local_[3].hash}));
  EXPECT_EQ(log.count("Adopted peer finalized_slot=12 (capped from 50) hash=" + short_id(local_[3].hash)), 1u);
}

TEST_F(FinalityAdoptionTest, AnotherHashAtTheAnchorSlotIsRefusedWithoutAFetch) {
  report(12, "someotherhash");
  EXPECT_FALSE(adopt());
  EXPECT_EQ(peer_.count("/api/blocks_by_slot"), 0u);
  EXPECT_TRUE(world_.advanced.empty());
}

TEST_F(FinalityAdoptionTest, OnlySnapshotStubsAboveTheFinalizedSlotGiveNoAnchor) {
  local_[2].is_snapshot_stub = true;
  local_[3].is_snapshot_stub = true;
  local_chain(local_);
  report(12, local_[3].hash);
  test_support::CapturedLog log;
  EXPECT_FALSE(adopt());
  EXPECT_EQ(log.count("no canonical materialized finalized hash at/below local tip (post-sync-applied)"), 1u);
}

TEST_F(FinalityAdoptionTest, AStubCopyOrARelabelledBlockProvesNothing) {
  report(40, "x");
  auto stub = local_[3];
  stub.is_snapshot_stub = true;
  serve_blocks(peer_, {stub});
  EXPECT_FALSE(adopt());
  auto relabelled = hashed_block(12, local_[2].hash, "other");
  relabelled.hash = local_[3].hash;
  serve_blocks(peer_, {relabelled});
  EXPECT_FALSE(adopt());
  EXPECT_TRUE(world_.advanced.empty());
}

TEST_F(FinalityAdoptionTest, TheWalkStopsAtGenesisAndTheEngineHasTheLastWord) {
  world_.engine_finalized = SlotHash{0, ""};
  auto genesis_only = hashed_chain({0, 1});
  genesis_only[1].is_snapshot_stub = true;
  local_chain(genesis_only);
  report(1, genesis_only[1].hash);
  EXPECT_FALSE(adopt());

  local_chain(local_);
  world_.engine_finalized = SlotHash{10, local_[1].hash};
  world_.advance_answer = false;
  report(12, local_[3].hash);
  test_support::CapturedLog log;
  EXPECT_FALSE(adopt());
  EXPECT_EQ(log.count("Refused peer finalized_slot=12 hash=" + short_id(local_[3].hash) + " from " + peer_.address() +
                      " because canonical materialization failed"),
            1u);
  world_.engine_finalized.reset();  // no engine
  EXPECT_FALSE(adopt());
}

class CommonAncestorTest : public LocalChainTest {
 protected:
  Result<CommonAncestor> find() { return run_on(ctx_, find_common_ancestor(peer_.address(), chain_, world_.sources())); }
  void window(std::uint64_t from, std::uint64_t to, const std::vector<blockchain::Block>& blocks) {
    peer_.on_json("/api/blocks_by_slot?from=" + std::to_string(from) + "&to=" + std::to_string(to), blocks_body(blocks));
  }
  std::vector<blockchain::Block> local_ = hashed_chain({0, 5, 6, 7});
};

TEST_F(CommonAncestorTest, AnEmptyChainAnswersAfterTheTipProbe) {
  peer_.on_json("/api/chain_info", R"({"last_block_slot":700})");
  auto got = find();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (CommonAncestor{0, 700, 0, ""}));
  EXPECT_EQ(peer_.count("/api/blocks_by_slot"), 0u);
}

TEST_F(CommonAncestorTest, NoUsableSlotMeansNoBlocks) {
  peer_.on_json("/api/chain_info", R"({"last_block_slot":0,"current_slot":-1})");
  auto got = find();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Peer has no blocks");
}

TEST_F(CommonAncestorTest, ASlotHintSearchesFromTheHintAndTheHighestSharedSlotWins) {
  local_chain(local_);
  peer_.on_json("/status", R"({"current_slot":1000})");
  // Newest window (501..1001) holds nothing shared; the next (1..501) holds slots 5 and 7,
  // listed with the higher one first.
  window(501, 1001, {hashed_block(600, "x", "peer")});
  window(1, 501, {local_[3], hashed_block(8, local_[3].hash, "peer"), local_[1]});
  test_support::CapturedLog log;
  auto got = find();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (CommonAncestor{3, 1000, 7, local_[3].hash}));
  EXPECT_EQ(log.count("Using peer slot hint 1000"), 1u);
  EXPECT_EQ(log.count("(searched 2 rounds)"), 1u);
}

TEST_F(CommonAncestorTest, DatabaseMatchesMustSitOnTheLedgerAtOrBelowTheTip) {
  local_chain(local_);
  peer_.on_json("/api/chain_info", R"({"last_block_slot":20})");
  auto stored_low = hashed_block(3, "p", "db-low");
  stored_low.index = 2;
  auto stored_high = hashed_block(9, "p", "db-high");
  stored_high.index = 9;
  auto stale = hashed_block(4, "p", "db-stale");
  stale.index = 1;
  window(0, 21, {stored_low, stale, stored_high});
  std::map<std::string, blockchain::Block> database = {
      {stored_low.hash, stored_low}, {stored_high.hash, stored_high}, {stale.hash, stale}};
  std::map<std::uint64_t, blockchain::Block> ledger = {{2, stored_low}, {1, local_[1]}};
  auto sources = world_.sources();
  sources.database_block_by_hash = [&](std::string hash) -> runtime::Task<std::optional<blockchain::Block>> {
    auto it = database.find(hash);
    co_return it == database.end() ? std::nullopt : std::optional(it->second);
  };
  sources.ledger_block_at_index = [&](std::uint64_t index) -> runtime::Task<std::optional<blockchain::Block>> {
    auto it = ledger.find(index);
    co_return it == ledger.end() ? std::nullopt : std::optional(it->second);
  };
  test_support::CapturedLog log;
  auto got = run_on(ctx_, find_common_ancestor(peer_.address(), chain_, sources));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (CommonAncestor{2, 20, 3, stored_low.hash}));
  EXPECT_EQ(log.count("Ignoring stale by-hash block"), 2u);
  EXPECT_EQ(log.count("Found common block in RocksDB"), 1u);
}

TEST_F(CommonAncestorTest, WithoutSharedBlocksGenesisDecides) {
  local_chain(local_);
  peer_.on_json("/api/chain_info", R"({"last_block_slot":30})");
  window(0, 31, hashed_chain({0, 1, 2}, "peer"));
  peer_.on_json("/api/blocks_by_slot?from=0&to=1", blocks_body({local_[0]}));
  auto same = find();
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (CommonAncestor{0, 30, 0, ""}));

  peer_.on_json("/api/blocks_by_slot?from=0&to=1", blocks_body(hashed_chain({0}, "peer")));
  auto different = find();
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error(), "No common ancestor found — genesis mismatch");
}

TEST_F(CommonAncestorTest, TheLargestPeerTipDoesNotOverflow) {
  local_chain(local_);
  peer_.on_json("/api/chain_info", nlohmann::json{{"last_block_slot", UINT64_MAX}}.dump());
  const std::uint64_t end = UINT64_MAX;
  window(end - 500, end, {local_[2]});
  auto got = find();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ancestor_slot, 6u);
  EXPECT_EQ(got->peer_last_slot, UINT64_MAX);
}

}  // namespace
}  // namespace velta::sync
