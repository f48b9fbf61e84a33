// Start-up restore of the vote pool, the finalized cursor and the fork-tree seed.
#include <gtest/gtest.h>

#include <algorithm>

#include "blockchain/block_compact.hpp"
#include "consensus/vote_actor.hpp"
#include "crypto/ed25519.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "vornic/engine/rehydrate.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

SignedVote rehydrate_vote(std::uint64_t slot, std::uint8_t validator) {
  SignedVote v;
  v.slot = slot;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(validator);
  v.validator = crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
  v.block_hash.fill(validator);
  return v;
}

Bytes rehydrate_be8(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

EngineHandle rehydrate_handle(std::shared_ptr<storage::Database> db) {
  return std::make_shared<runtime::RwLock<VornicBft>>(nullptr, std::move(db));
}

TEST(Rehydrate, RestoresVotesAndACanonicalCursor) {
  test_support::CapturedLog log;
  test_support::TempDir dir;
  auto db = open_engine_db(dir);
  for (auto [slot, who] : {std::pair<std::uint64_t, std::uint8_t>{7, 1}, {7, 2}, {9, 3}}) {
    ASSERT_TRUE(storage::store_finality_vote(*db, rehydrate_vote(slot, who)));
  }
  ASSERT_TRUE(storage::write_finalization_batch(*db, 150, hx('a')));
  reset_global_chain({body_block(1, 150, hx('a'), hx('0'))});
  auto handle = rehydrate_handle(db);
  run(rehydrate_bft_state(handle));
  auto guard = run(handle->read());
  auto& engine = const_cast<VornicBft&>(*guard);
  auto pool = run(engine.vote_pool.read());
  ASSERT_EQ(pool->size(), 2u);
  EXPECT_EQ(pool->at(7).size(), 2u);
  EXPECT_EQ(*run(engine.finalized_slot.read()), 150u);
  EXPECT_EQ(run(engine.finalized_hash_by_slot.read())->at(150), hx('a'));
  EXPECT_EQ(log.count("[BFT REHYDRATE] Restored materialized finalized_slot=150 (vote_pool_size=2)"), 1u);
}

TEST(Rehydrate, ACursorOffTheChainIsResetDurably) {
  test_support::CapturedLog log;
  test_support::TempDir dir;
  auto db = open_engine_db(dir);
  ASSERT_TRUE(storage::write_finalization_batch(*db, 150, hx('b')));
  reset_global_chain({body_block(1, 150, hx('a'), hx('0'))});
  auto handle = rehydrate_handle(db);
  run(rehydrate_bft_state(handle));
  auto guard = run(handle->read());
  EXPECT_EQ(*run(const_cast<VornicBft&>(*guard).finalized_slot.read()), 0u);
  EXPECT_EQ(storage::get_last_finalized_slot(*db).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(log.count("[BFT REHYDRATE] NOT restoring finalized_slot=150"), 1u);
}

TEST(Rehydrate, AVoteLoadErrorStopsEverythingWithOneWarning) {
  test_support::CapturedLog log;
  test_support::TempDir dir;
  auto db = open_engine_db(dir);
  ASSERT_TRUE(db->db().put(db->db().cf(storage::FINALITY_VOTES_CF), rehydrate_be8(1), Bytes{1}));
  ASSERT_TRUE(storage::write_finalization_batch(*db, 150, hx('a')));
  reset_global_chain({body_block(1, 150, hx('a'), hx('0'))});
  auto handle = rehydrate_handle(db);
  run(rehydrate_bft_state(handle));
  auto guard = run(handle->read());
  EXPECT_EQ(*run(const_cast<VornicBft&>(*guard).finalized_slot.read()), 0u);
  EXPECT_EQ(log.count("[BFT REHYDRATE] Failed to reload persisted votes on startup: Failed to deserialize StoredVote"), 1u);
  EXPECT_EQ(log.count("[BFT REHYDRATE]"), 1u);
}

TEST(Rehydrate, SeedsTheNewestDecodableBlocksOldestFirst) {
  test_support::TempDir dir;
  auto db = open_engine_db(dir);
  auto blocks_cf = db->db().cf(storage::BLOCKS_CF);
  storage::WriteBatch batch;
  for (std::uint64_t i = 1; i <= 5000; ++i) {
    auto b = body_block(i, i, "h" + std::to_string(i), "h" + std::to_string(i - 1));
    batch.put(blocks_cf, rehydrate_be8(i), *blockchain::encode_block_record(b));
  }
  batch.put(blocks_cf, rehydrate_be8(4990), Bytes{0xff});  // undecodable: skipped
  ASSERT_TRUE(db->db().write(batch));
  auto seed = load_recent_blocks_for_fork_tree(*db, RECENT_BLOCK_SEED_LIMIT);
  ASSERT_EQ(seed.size(), 2000u);
  EXPECT_EQ(seed.front().hash, "h3000");
  EXPECT_EQ(seed.back().hash, "h5000");
  EXPECT_EQ(seed.back().parent_hash, "h4999");
  EXPECT_EQ(seed.back().slot, 5000u);
}

TEST(Rehydrate, SeedsTheRegisteredManagersForkTree) {
  test_support::CapturedLog log;
  test_support::TempDir dir;
  auto db = open_engine_db(dir);
  auto blocks_cf = db->db().cf(storage::BLOCKS_CF);
  std::string parent = hx('0');
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto b = body_block(i, i, hx(static_cast<char>('0' + i)), parent);
    ASSERT_TRUE(db->db().put(blocks_cf, rehydrate_be8(i), *blockchain::encode_block_record(b)));
    parent = b.hash;
  }
  consensus::consensus_registry().set_global_consensus_manager(
      consensus::make_manager_handle(consensus::ConsensusManager({}, hx('0'), 1)));
  auto handle = rehydrate_handle(db);
  run(rehydrate_bft_state(handle));
  EXPECT_EQ(log.count("[BFT REHYDRATE] Fork tree seeded with 3 blocks from DB"), 1u);
  auto manager = consensus::get_global_consensus_manager()->try_read();
  ASSERT_TRUE(manager);
  EXPECT_TRUE((*manager)->fork_choice.is_ancestor(hx('1'), hx('3')));
}

}  // namespace
}  // namespace velta::vornic
