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
  void put(const std::string& key, storage::BytesRef value) {
    ASSERT_TRUE(db_->db().put(db_->db().cf(storage::INDEXES_CF), key, value));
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

TEST_F(AddressIndexerTest, LoadReadsBackWhatWasWritten) {
  indexer_->index_block(indexed_block(3, 30));
  indexer_->write_address_index_keys(std::vector<storage::IndexedTransaction>{indexed_tx("t1", "alice", "bob", 30),
                                                                              indexed_tx("t2", "bob", "carol", 30)});
  put("idx_tx:broken", "not a record");
  put("idx_addr:\xff\xfe", *storage::encode_text_list({"t1"}));
  // A stored total below what the family holds is raised; one above stays.
  IndexStats stored_stats{1, 9, 0, 30, 3};
  put("idx_stats", *codec::compact_encode(stored_stats));
  std::string s2h_long = "idx_s2h:" + std::string(9, '\0');
  const auto height = storage::be8(77);
  put(s2h_long, storage::BytesRef(height));

  AddressIndexer loaded(db_->db_handle());
  const IndexLoadCounts counts = loaded.load_from_store();
  EXPECT_EQ(counts.transactions, 2u);  // the broken record skipped
  EXPECT_EQ(counts.blocks, 1u);
  EXPECT_EQ(counts.accounts, 3u);
  EXPECT_EQ(loaded.stats(), (IndexStats{2, 9, 3, 30, 3}));
  EXPECT_EQ(loaded.transaction("t1"), indexer_->transaction("t1"));
  EXPECT_EQ(loaded.address_transactions("bob"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(loaded.activity("bob"), indexer_->activity("bob"));
  EXPECT_EQ(loaded.block(3), indexer_->block(3));
  EXPECT_TRUE(loaded.address_transactions("\xff\xfe").empty());

  // A 39-byte counter record is ignored.
  put("idx_stats", Bytes(39, 0xff));
  AddressIndexer short_stats(db_->db_handle());
  short_stats.load_from_store();
  EXPECT_EQ(short_stats.stats(), (IndexStats{2, 1, 3, 0, 0}));
}

TEST_F(AddressIndexerTest, LookupFallsBackToTheStoreOnce) {
  storage::IndexedTransaction tx = indexed_tx("only-stored", "a", "b", 4);
  put("idx_tx:only-stored", *storage::encode_indexed_transaction(tx));
  EXPECT_FALSE(indexer_->transaction("only-stored"));
  EXPECT_EQ(indexer_->get_indexed_transaction("only-stored"), tx);
  ASSERT_TRUE(db_->db().del(db_->db().cf(storage::INDEXES_CF), "idx_tx:only-stored"));
  EXPECT_EQ(indexer_->get_indexed_transaction("only-stored"), tx);  // from memory now
  EXPECT_FALSE(indexer_->get_indexed_transaction("unknown"));
  AddressIndexer memory_only(nullptr);
  EXPECT_FALSE(memory_only.get_indexed_transaction("only-stored"));
}

TEST_F(AddressIndexerTest, SearchFiltersSortsAndPages) {
  std::vector<storage::IndexedTransaction> txs;
  for (std::uint64_t i = 0; i < 12; ++i) txs.push_back(indexed_tx("t" + std::to_string(i), "a", "b", i % 4, i));
  txs[0].tx_type = "Vote";
  for (std::size_t i = 1; i < txs.size(); ++i) txs[i].tx_type = "Transfer";
  indexer_->write_address_index_keys(txs);

  struct Case {
    const char* name;
    IndexSearchQuery query;
    std::uint64_t total, limit, offset, items;
    bool has_more;
  };
  auto q = [](auto fill) {
    IndexSearchQuery query;
    fill(query);
    return query;
  };
  const Case cases[] = {
      {"defaults", {}, 12, 50, 0, 12, false},
      {"limit capped", q([](auto& x) { x.limit = 5000; }), 12, 1000, 0, 12, false},
      {"limit 0", q([](auto& x) { x.limit = 0; }), 12, 0, 0, 0, true},
      {"limit 5", q([](auto& x) { x.limit = 5; }), 12, 5, 0, 5, true},
      {"offset 10", q([](auto& x) { x.offset = 10; }), 12, 50, 10, 2, false},
      {"offset past total", q([](auto& x) { x.offset = 40; }), 12, 50, 40, 0, false},
      {"reversed slots", q([](auto& x) { x.from_slot = 3, x.to_slot = 1; }), 0, 50, 0, 0, false},
      {"reversed amounts", q([](auto& x) { x.min_amount = 9, x.max_amount = 2; }), 0, 50, 0, 0, false},
      {"slot 2 inclusive", q([](auto& x) { x.from_slot = 2, x.to_slot = 2; }), 3, 50, 0, 3, false},
      {"amount 5 inclusive", q([](auto& x) { x.min_amount = 5, x.max_amount = 5; }), 1, 50, 0, 1, false},
      {"lower-case type", q([](auto& x) { x.tx_type = "transfer"; }), 0, 50, 0, 0, false},
      {"type", q([](auto& x) { x.tx_type = "Transfer"; }), 11, 50, 0, 11, false},
      {"unknown address", q([](auto& x) { x.address = "nobody"; }), 0, 50, 0, 0, false},
      {"address", q([](auto& x) { x.address = "b"; }), 12, 50, 0, 12, false},
  };
  for (const auto& c : cases) {
    const IndexSearchPage page = indexer_->search_indexed_transactions(c.query);
    EXPECT_EQ(page.total, c.total) << c.name;
    EXPECT_EQ(page.limit, c.limit) << c.name;
    EXPECT_EQ(page.offset, c.offset) << c.name;
    EXPECT_EQ(page.items.size(), c.items) << c.name;
    EXPECT_EQ(page.has_more, c.has_more) << c.name;
  }
  // Highest slot first; equal slots of an address search keep the address's list order.
  const IndexSearchPage page = indexer_->search_indexed_transactions(q([](auto& x) { x.address = "a"; }));
  std::vector<std::string> order;
  for (const auto& tx : page.items) order.push_back(tx.tx_hash);
  EXPECT_EQ(order, (std::vector<std::string>{"t3", "t7", "t11", "t2", "t6", "t10", "t1", "t5", "t9", "t0", "t4", "t8"}));
}

TEST_F(AddressIndexerTest, TopAccountsMostActiveFirst) {
  indexer_->write_address_index_keys(std::vector<storage::IndexedTransaction>{
      indexed_tx("t1", "a", "b", 1), indexed_tx("t2", "c", "b", 1), indexed_tx("t3", "c", "", 2)});
  const auto top = indexer_->get_top_accounts(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].tx_count, 2u);
  EXPECT_EQ(top[1].tx_count, 2u);
  EXPECT_EQ(indexer_->get_top_accounts(100).size(), 3u);
}

}  // namespace
}  // namespace velta::blockchain
