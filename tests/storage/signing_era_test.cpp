#include "storage/signing_era.hpp"

#include <gtest/gtest.h>

#include "blockchain/block_signature.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::storage {
namespace {

void put_blocks(Store& store, std::uint64_t from, std::uint64_t to, std::uint64_t first_signed) {
  WriteBatch batch;
  for (std::uint64_t i = from; i < to; ++i) {
    blockchain::Block b = testing::make_block(i, "h" + std::to_string(i), i);
    // Blank in several ways below the era: empty, ASCII and Unicode white space.
    b.signature = i >= first_signed ? "sig" : (i % 3 == 0 ? "" : (i % 3 == 1 ? " \t" : "\u00a0\u2003\u3000\u0085"));
    batch.put(store.cf(BLOCKS_CF), be8(i), testing::encode(b));
  }
  ASSERT_TRUE(store.write(batch));
}

TEST(SigningEra, LowestSignedIndexLowersTheEraOnly) {
  testing::TempDir dir;
  auto db = testing::open_main(dir);
  test_support::CapturedLog log;
  EXPECT_FALSE(detect_signing_era(db->db()));
  EXPECT_TRUE(log.contains("[SIGNING-ERA] No signed blocks found in DB yet  -  unsigned non-genesis blocks require "
                           "LEGACY_UNSIGNED_BLOCK_MAX_INDEX."));

  put_blocks(db->db(), 0, 130, 100);
  ASSERT_TRUE(db->db().put(db->db().cf(BLOCKS_CF), be8(5), Bytes{1, 2, 3}));  // undecodable: skipped silently
  ASSERT_TRUE(db->db().put(db->db().cf(BLOCKS_CF), "latest_block", Bytes{9}));
  blockchain::FIRST_SIGNED_BLOCK_INDEX = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(detect_signing_era(db->db()), 100u);
  EXPECT_EQ(blockchain::FIRST_SIGNED_BLOCK_INDEX.load(), 100u);
  EXPECT_TRUE(log.contains("[SIGNING-ERA] Signing era auto-detected: first signed block index = 100. Unsigned "
                           "blocks below this index are legacy (hash-chain verified only)."));

  // A later scan that finds a higher index never raises the era.
  testing::TempDir other_dir;
  auto other = testing::open_main(other_dir);
  put_blocks(other->db(), 140, 160, 150);
  EXPECT_EQ(detect_signing_era(other->db()), 150u);
  EXPECT_EQ(blockchain::FIRST_SIGNED_BLOCK_INDEX.load(), 100u);
  testing::close_main(other);
  testing::close_main(db);
}

}  // namespace
}  // namespace velta::storage
