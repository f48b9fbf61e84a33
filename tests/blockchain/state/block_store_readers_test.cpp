// Readers of a whole blocks family: placement by the block's own index, counters, errors.
#include <gtest/gtest.h>

#include "blockchain/state/block_store_readers.hpp"
#include "storage/keys.hpp"
#include "store_support.hpp"
#include "support.hpp"

namespace velta::blockchain::test {
namespace {

TEST(BlockKeys, SignsAndOverflowAreRefused) {
  auto parse = [](std::string_view text) { return storage::parse_block_key(storage::as_bytes(text)); };
  EXPECT_EQ(parse("-42"), std::nullopt);
  EXPECT_EQ(parse("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse("block_+42"), 42u);
}

TEST(ReplayBlocksCf, PlacesRecordsUnderTheirOwnIndexAndCounts) {
  StoreFixture s;
  put_block(*s.store, body_block(9, 9, hex_hash(9, 71), hex_hash(8, 71)), std::string("7"));
  Block stub = body_block(3, 3, hex_hash(3, 71), hex_hash(2, 71));
  stub.is_snapshot_stub = true;
  put_block(*s.store, stub);
  auto blocks = s.store->cf(storage::BLOCKS_CF);
  ASSERT_TRUE(s.store->put(blocks, std::string("latest_block"), std::string("x")));
  ASSERT_TRUE(s.store->put(blocks, std::string("block_5"), std::string("not a block")));

  CapturedLog log;
  std::map<std::uint64_t, Block> replay;
  auto decoded = replay_blocks_cf(*s.store, "main-db/replay", replay);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, 2u);
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay.at(9).hash, hex_hash(9, 71));
  EXPECT_TRUE(replay.contains(3));
  EXPECT_TRUE(log.contains(
      "[LEDGER-REPLAY] main-db/replay decoded 2 blocks (snapshot_stubs=1, skipped_special=1, skipped_invalid=1)"));
}

TEST(ReplayBlocksCf, OnlyTheLatestPointerGivesNothing) {
  StoreFixture s;
  ASSERT_TRUE(s.store->put(s.store->cf(storage::BLOCKS_CF), std::string("latest_block"), std::string("x")));
  std::map<std::uint64_t, Block> replay;
  CapturedLog log;
  EXPECT_EQ(*replay_blocks_cf(*s.store, "darid-arozer/replay", replay), 0u);
  EXPECT_TRUE(log.contains("skipped_special=1"));
}

TEST(LatestStoredBlockIndex, NoBlockGivesZeroAndAShortPointerFallsBackToTheKeys) {
  StoreFixture s;
  EXPECT_EQ(*latest_stored_block_index(*s.database), 0u);
  ASSERT_TRUE(s.store->put(s.store->cf(storage::META_CF), storage::META_LATEST_BLOCK_INDEX, std::string(4, '\1')));
  put_block(*s.store, body_block(12, 12, hex_hash(12, 71), hex_hash(11, 71)));
  EXPECT_EQ(*latest_stored_block_index(*s.database), 12u);
  ASSERT_TRUE(s.store->put(s.store->cf(storage::META_CF), storage::META_LATEST_BLOCK_INDEX, storage::be8(30)));
  EXPECT_EQ(*latest_stored_block_index(*s.database), 30u);
}

}  // namespace
}  // namespace velta::blockchain::test
