#include <gtest/gtest.h>

#include "blockchain/recent_blockhash.hpp"
#include "blockchain/state/chain_state.hpp"
#include "storage/block_cache.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "support.hpp"
#include "tx_fabric/ingress.hpp"

namespace velta::tx_fabric {
namespace {

// An anchor stored only in the main database anchors a transaction through the
// database lookup of the ingest environment.
TEST(DatabaseAnchor, BlockOnlyInTheDatabaseAnchorsTheTransaction) {
  storage::clear_block_caches();
  storage::testing::TempDir dir;
  auto db = storage::testing::open_main(dir);
  const std::string hash = util::hex_encode(test::known_anchor());
  {
    storage::WriteBatch batch;
    auto block = storage::testing::make_block(3, hash, 900);
    batch.put(db->db().cf(storage::BLOCKS_CF), storage::be8(3), storage::testing::encode(block));
    storage::stage_block_hash_index(batch, db->db(), hash, storage::be8(3));
    ASSERT_TRUE(db->db().write(batch));
  }
  EXPECT_EQ(database_anchor_slot(*db, hash), std::optional<std::uint64_t>(900));
  EXPECT_EQ(database_anchor_slot(*db, std::string(64, '0')), std::nullopt);

  blockchain::RecentBlockhashContext context;
  context.current_slot = 950;
  context.database = [&](std::string_view h) { return database_anchor_slot(*db, h); };
  transaction::Transaction tx = test::plain_tx("a");
  tx.last_valid_slot = 1'000;
  EXPECT_TRUE(blockchain::validate_recent_blockhash(tx, context, false));
  storage::clear_block_caches();
  storage::testing::close_main(db);
}

}  // namespace
}  // namespace velta::tx_fabric

namespace velta::tx_fabric {
namespace {

blockchain::Block chain_anchor_block(std::string hash, std::uint64_t slot) {
  blockchain::Block b;
  b.hash = std::move(hash);
  b.slot = slot;
  return b;
}

// The chain state's window anchors a transaction, read only when its lock is free at once;
// its slots raise the admission anchor.
TEST(ChainAnchor, TheChainStateWindowIsReadWithoutWaiting) {
  runtime::RwLock<blockchain::Blockchain> chain;
  EXPECT_EQ(chain_anchor_slot_now(chain, "aa"), std::nullopt);
  {
    auto w = chain.try_write();
    ASSERT_TRUE(w);
    (*w)->chain.push_back(chain_anchor_block("aa", 10));
    (*w)->chain.push_back(chain_anchor_block("bb", 20));
    (*w)->chain.push_back(chain_anchor_block("aa", 30));
    (*w)->current_slot = 31;
    (*w)->finalized_slot = 25;
    EXPECT_EQ(chain_anchor_slot_now(chain, "aa"), std::nullopt);  // locked: not waited for
    EXPECT_EQ(chain_state_slots_now(chain), std::nullopt);
  }
  EXPECT_EQ(chain_anchor_slot_now(chain, "aa"), std::optional<std::uint64_t>(30));  // newest first
  EXPECT_EQ(chain_anchor_slot_now(chain, "cc"), std::nullopt);
  auto slots = chain_state_slots_now(chain);
  ASSERT_TRUE(slots);
  EXPECT_EQ(slots->latest_slot, 31u);
  EXPECT_EQ(slots->finalized_slot, 25u);
  EXPECT_EQ(slots->last_block_slot, std::optional<std::uint64_t>(30));

  // Through the node's ingest environment once the chain state is published.
  auto state = std::make_shared<blockchain::ChainLock>();
  {
    auto w = state->try_write();
    (*w)->chain.push_back(chain_anchor_block(util::hex_encode(test::known_anchor()), 2'000));
    (*w)->current_slot = 2'050;
  }
  blockchain::set_global_blockchain_state(state);
  auto env = process_ingest_environment();
  auto global = blockchain::global_blockchain_state();
  ASSERT_TRUE(global);
  const auto anchor = util::hex_encode(test::known_anchor());
  const auto expected = global.get() == state.get() ? std::optional<std::uint64_t>(2'000)
                                                    : chain_anchor_slot_now(*global, anchor);
  EXPECT_EQ(env.chain_anchor(anchor), expected);
  EXPECT_EQ(env.try_chain_slots().has_value(), true);
}

}  // namespace
}  // namespace velta::tx_fabric
