#include "blockchain/store/address_indexer.hpp"

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "testing/temp_dir.hpp"

namespace velta::blockchain {
namespace {

storage::IndexedTransaction indexed_tx(std::string hash, std::string from, std::string to, std::uint64_t slot,
                                       u128 amount = 10) {
  storage::IndexedTransaction tx;
  tx.tx_hash = std::move(hash);
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.slot = slot;
  tx.amount = amount;
  return tx;
}

storage::IndexedBlock indexed_block(std::uint64_t height, std::uint64_t slot, std::string hash = "h") {
  storage::IndexedBlock b;
  b.height = height;
  b.slot = slot;
  b.hash = std::move(hash);
  return b;
}

class AddressIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Database::initialize(dir_.sub("main"), storage::DatabaseIdentity{"node", "pubkey"});
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(*db);
    indexer_ = std::make_unique<AddressIndexer>(db_->db_handle());
  }
  void TearDown() override {
    indexer_.reset();
    db_.reset();
  }
  std::optional<Bytes> stored(const std::string& key) {
    return *db_->db().get(db_->db().cf(storage::INDEXES_CF), key);
  }
  void drop_stats() { ASSERT_TRUE(db_->db().del(db_->db().cf(storage::INDEXES_CF), "idx_stats")); }

  test_support::TempDir dir_{"velta-indexer", test_support::TempDir::Place::shm_if_writable};
  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<AddressIndexer> indexer_;
};

TEST_F(AddressIndexerTest, StatsWrittenEveryFiftyBlocks) {
  for (std::uint64_t h = 1; h <= 49; ++h) indexer_->index_block(indexed_block(h, h * 10));
  EXPECT_FALSE(stored("idx_stats").has_value());
  indexer_->index_block(indexed_block(50, 500));
  const auto stats = stored("idx_stats");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->size(), 40u);
  EXPECT_EQ(indexer_->stats().total_blocks_indexed, 50u);
  EXPECT_EQ(indexer_->stats().latest_indexed_height, 50u);
  drop_stats();
  for (std::uint64_t h = 51; h <= 99; ++h) indexer_->index_block(indexed_block(h, h * 10));
  EXPECT_FALSE(stored("idx_stats").has_value());
  indexer_->index_block(indexed_block(100, 1000));
  EXPECT_TRUE(stored("idx_stats").has_value());

  const auto be = storage::be8(1000);
  const auto height = storage::be8(100);
  EXPECT_EQ(*stored("idx_s2h:" + std::string(be.begin(), be.end())), Bytes(height.begin(), height.end()));
  indexer_->index_block(indexed_block(100, 1000, "new-hash"));
  EXPECT_EQ(indexer_->block(100)->hash, "new-hash");
}

TEST_F(AddressIndexerTest, StatsWhenTheTransactionTotalPassesAHundred) {
  std::vector<storage::IndexedTransaction> batch;
  for (int i = 0; i < 98; ++i) batch.push_back(indexed_tx("t" + std::to_string(i), "a", "b", 1));
  indexer_->write_address_index_keys(batch);
  drop_stats();
  const std::vector<storage::IndexedTransaction> three = {indexed_tx("x1", "a", "b", 2), indexed_tx("x2", "a", "b", 2),
                                                          indexed_tx("x3", "a", "b", 2)};
  indexer_->write_address_index_keys(three);  // 98 -> 101
  EXPECT_TRUE(stored("idx_stats").has_value());
  drop_stats();
  indexer_->write_address_index_keys(three);  // 101 -> 104
  EXPECT_FALSE(stored("idx_stats").has_value());
  EXPECT_EQ(indexer_->stats().total_transactions_indexed, 104u);
  EXPECT_EQ(indexer_->stats().latest_indexed_slot, 2u);
}

TEST_F(AddressIndexerTest, AddressListsAndActivities) {
  indexer_->write_address_index_keys(std::vector<storage::IndexedTransaction>{
      indexed_tx("t1", "alice", "", 5), indexed_tx("t2", "bob", "bob", 6, 7), indexed_tx("t3", "alice", "bob", 7, 3)});
  EXPECT_EQ(indexer_->address_transactions("alice"), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(indexer_->address_transactions("bob"), (std::vector<std::string>{"t2", "t3"}));

  const auto alice = *indexer_->activity("alice");
  EXPECT_EQ(alice.tx_count, 2u);
  EXPECT_EQ(alice.total_sent, 13u);
  EXPECT_EQ(alice.total_received, 0u);
  EXPECT_EQ(alice.first_seen_slot, 5u);
  EXPECT_EQ(alice.last_seen_slot, 7u);
  const auto bob = *indexer_->activity("bob");
  EXPECT_EQ(bob.tx_count, 3u);  // the self-transfer counts twice
  EXPECT_EQ(bob.total_sent, 7u);
  EXPECT_EQ(bob.total_received, 10u);
  EXPECT_EQ(bob.last_tx_hash, "t3");
  EXPECT_EQ(indexer_->stats().unique_addresses, 2u);
  EXPECT_EQ(*stored("idx_addr:alice"), *storage::encode_text_list({"t1", "t3"}));
  EXPECT_EQ(*stored("idx_act:bob"), *storage::encode_account_activity(bob));
  EXPECT_TRUE(stored("idx_tx:t2").has_value());
  EXPECT_FALSE(stored("idx_addr:").has_value());
}

}  // namespace
}  // namespace velta::blockchain
