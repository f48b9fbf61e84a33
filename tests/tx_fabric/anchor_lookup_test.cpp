#include <gtest/gtest.h>

#include "blockchain/recent_blockhash.hpp"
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
