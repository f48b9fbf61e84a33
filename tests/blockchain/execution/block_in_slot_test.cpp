// Block lookup by index with the slot's account file as the fall-back.
#include "blockchain/execution/block_in_slot.hpp"

#include <gtest/gtest.h>

#include "account/slot_account_files.hpp"
#include "blockchain/block_compact.hpp"
#include "crypto/ed25519.hpp"
#include "node/node_identity.hpp"
#include "runtime/testing.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "testing/scoped_cwd.hpp"

namespace velta::blockchain {
namespace {

class BlockInSlot : public ::testing::Test {
 protected:
  BlockInSlot() : cwd_(dir_.path()) {
    if (!node::node_identity().has_node_keypair()) node::init_global_node_keypair(crypto::ed25519_generate());
    account::APPENDVEC_CACHE().clear();
  }
  ~BlockInSlot() override {
    account::APPENDVEC_CACHE().clear();
    storage::testing::close_main(db_);
  }
  storage::Store& store() { return db_->db(); }
  Result<Block> lookup(std::uint64_t slot, std::uint64_t index) {
    return runtime::run_to_completion(get_block_in_slot(db_->db_handle(), slot, index));
  }

  storage::testing::TempDir dir_;
  test_support::ScopedCwd cwd_;
  std::shared_ptr<storage::Database> db_ = storage::testing::open_main(dir_);
};

TEST_F(BlockInSlot, StoredBlockThenAccountFile) {
  const Block stored = storage::testing::make_block(4, "h4", 40);
  ASSERT_TRUE(store().put(store().cf(storage::BLOCKS_CF), storage::be8(4), storage::testing::encode(stored)));
  ASSERT_TRUE(store().put(store().cf(storage::BLOCKS_CF), storage::be8(5), Bytes{1, 2}));
  auto found = lookup(99, 4);  // the slot is not compared
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->hash, "h4");
  EXPECT_TRUE(lookup(99, 5).error().starts_with("Failed to deserialize block 5: "));

  // Neither record: not found, and no account file is opened.
  EXPECT_EQ(lookup(9, 7).error(), "Block 7 not found in slot 9");
  EXPECT_FALSE(account::APPENDVEC_CACHE().contains(9));

  storage::ColumnFamily offsets = store().cf(storage::APPENDVEC_OFFSETS_CF);
  ASSERT_TRUE(store().put(offsets, "slot_9_block_7", Bytes(15, 0)));
  EXPECT_EQ(lookup(9, 7).error(), "Failed to deserialize block offset for 7: io error: unexpected end of file");

  ASSERT_TRUE(store().put(offsets, "slot_9_block_7", Bytes(16, 0)));
  EXPECT_EQ(lookup(9, 7).error(), "Block 7 not found in slot 9");

  const Block filed = storage::testing::make_block(7, "h7", 9);
  auto vec = runtime::run_to_completion(account::get_slot_appendvec(9));
  ASSERT_TRUE(vec) << vec.error().to_string();
  ASSERT_TRUE((*vec)->store("block_7", *encode_block_record(filed)));
  auto from_file = lookup(9, 7);
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->hash, "h7");
}

}  // namespace
}  // namespace velta::blockchain
