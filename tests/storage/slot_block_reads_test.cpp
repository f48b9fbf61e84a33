#include "storage/slot_block_reads.hpp"

#include <gtest/gtest.h>

#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"

namespace velta::storage {
namespace {

std::vector<std::uint64_t> slots_of(const std::vector<blockchain::Block>& blocks) {
  std::vector<std::uint64_t> out;
  for (const auto& b : blocks) out.push_back(b.slot);
  return out;
}

TEST(SlotBlockReads, SeekGivesTheSameBlocksAsAFullWalk) {
  testing::TempDir dir;
  auto db = Database::initialize(dir.sub("main"), DatabaseIdentity{"n", "p"}).value();
  Store& store = db->db();
  ColumnFamily blocks = store.cf(BLOCKS_CF);
  // Index i at slot 3i, with gaps in the keys, one stub, one undecodable value and a text key.
  for (std::uint64_t i = 0; i < 400; ++i) {
    if (i % 7 == 3) continue;
    blockchain::Block b = testing::make_block(i, "h" + std::to_string(i), 3 * i);
    b.is_snapshot_stub = i == 100;
    ASSERT_TRUE(store.put(blocks, be8(i), *blockchain::encode_block_record(b)));
  }
  ASSERT_TRUE(store.put(blocks, be8(201), Bytes{1, 2, 3}));
  ASSERT_TRUE(store.put(blocks, as_bytes("latest_block"), Bytes{9}));

  EXPECT_EQ(slots_of(read_ledger_blocks_by_slot(store, 300, 309, 10)), (std::vector<std::uint64_t>{306}));
  EXPECT_EQ(slots_of(read_ledger_blocks_by_slot(store, 0, 7, 10)), (std::vector<std::uint64_t>{0, 3, 6}));
  EXPECT_EQ(slots_of(read_ledger_blocks_by_slot(store, 600, 605, 10)), (std::vector<std::uint64_t>{600}));
  EXPECT_EQ(slots_of(read_ledger_blocks_by_slot(store, 603, 610, 1)), (std::vector<std::uint64_t>{606}));
  EXPECT_EQ(slots_of(read_ledger_blocks_by_slot(store, 1190, 5000, 10)), (std::vector<std::uint64_t>{1191, 1194, 1197}));
  EXPECT_TRUE(read_ledger_blocks_by_slot(store, 5000, 6000, 10).empty());
  EXPECT_EQ(read_stored_block(store, 5).value().slot, 15u);
  EXPECT_EQ(read_stored_block(store, 3).error().text(), "Block 3 not found");
}

}  // namespace
}  // namespace velta::storage
