#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <rocksdb/db.h>

#include "blockchain/block_json.hpp"
#include "blockchain/stored_block.hpp"
#include "storage/block_cache.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "transaction/transaction_compact.hpp"
#include "util/clock.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;
using testing::encode;
using testing::make_block;
using testing::open_main;
using testing::TempDir;

class BlockLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_block_caches();
    db_ = open_main(dir_);
  }
  void TearDown() override {
    clear_block_caches();
    testing::close_main(db_);
  }

  // A block as an older writer left it: no block-hash record.
  void put_raw(BytesRef key, BytesRef value) { ASSERT_TRUE(db_->db().put(db_->db().cf(BLOCKS_CF), key, value)); }
  // A block as this layer writes it: with its block-hash record.
  void put_indexed(const Block& b) {
    WriteBatch batch;
    batch.put(db_->db().cf(BLOCKS_CF), be8(b.index), encode(b));
    stage_block_hash_index(batch, db_->db(), b.hash, be8(b.index));
    ASSERT_TRUE(db_->db().write(batch));
  }

  util::FakeMonotonicClock clock_;
  util::ScopedMonotonicClock scoped_clock_{clock_};
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(BlockLookupTest, MatchesExactHashOnly) {
  put_raw(be8(1), encode(make_block(1, "aaaa1111")));
  put_raw(be8(2), encode(make_block(2, "")));  // an empty hash matches nothing
  EXPECT_FALSE(get_block_by_hash(*db_, ""));
  EXPECT_FALSE(get_block_by_hash(*db_, "aaaa"));        // a prefix of a stored hash
  EXPECT_FALSE(get_block_by_hash(*db_, "aaaa1111ff"));  // a stored hash is a prefix of it
  auto hit = get_block_by_hash(*db_, "aaaa1111");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->index, 1u);
}

TEST_F(BlockLookupTest, ScanWritesHashRecordsThenMissesAnswerFromThem) {
  put_raw(be8(1), encode(make_block(1, "h1")));
  put_raw(be8(2), encode(make_block(2, "h2")));
  EXPECT_FALSE(get_block_by_hash(*db_, "absent"));  // one full scan
  EXPECT_TRUE(db_->block_hash_index_complete.load());
  auto record = db_->db().get(db_->db().cf(INDEXES_CF), std::string(BLOCK_HASH_INDEX_PREFIX) + "h2");
  ASSERT_TRUE(record && record->has_value());
  const auto key2 = be8(2);
  EXPECT_EQ(**record, Bytes(key2.begin(), key2.end()));

  // A block stored without its record after the scan is not scanned for again.
  put_raw(be8(3), encode(make_block(3, "h3")));
  EXPECT_FALSE(get_block_by_hash(*db_, "h3"));
  // One stored with its record is found through it.
  put_indexed(make_block(4, "h4"));
  ASSERT_TRUE(get_block_by_hash(*db_, "h4"));
  EXPECT_EQ(get_block_by_hash(*db_, "h2")->index, 2u);
}

TEST_F(BlockLookupTest, FailedRecordWriteKeepsScanning) {
  put_raw(be8(1), encode(make_block(1, "h1")));
  // The records of the scan cannot be written.
  ASSERT_TRUE(db_->db().raw().DropColumnFamily(db_->db().cf(INDEXES_CF)).ok());
  EXPECT_FALSE(get_block_by_hash(*db_, "absent"));
  EXPECT_FALSE(db_->block_hash_index_complete.load());
  EXPECT_TRUE(get_block_by_hash(*db_, "h1"));  // still found by a scan
}

TEST_F(BlockLookupTest, HashRecordIsCheckedAgainstTheStoredBlock) {
  put_indexed(make_block(5, "old"));
  put_indexed(make_block(5, "new"));  // same height, replaced
  EXPECT_TRUE(get_block_by_hash(*db_, "new"));
  EXPECT_FALSE(get_block_by_hash(*db_, "old"));
}

TEST_F(BlockLookupTest, CacheAndMissMemory) {
  put_indexed(make_block(1, "c1"));
  ASSERT_TRUE(get_block_by_hash(*db_, "c1"));
  ASSERT_TRUE(db_->db().del(db_->db().cf(BLOCKS_CF), be8(1)));
  EXPECT_TRUE(get_block_by_hash(*db_, "c1"));  // served from the cache

  EXPECT_FALSE(get_block_by_hash(*db_, "c2"));
  put_indexed(make_block(2, "c2"));
  EXPECT_FALSE(get_block_by_hash(*db_, "c2"));  // remembered miss
  clock_.advance(std::chrono::seconds(2));
  EXPECT_TRUE(get_block_by_hash(*db_, "c2"));
}

TEST_F(BlockLookupTest, LegacyAndJsonFormsAreFoundButNotCached) {
  blockchain::StoredBlock stored;
  stored.index = 7;
  stored.hash = "legacy";
  stored.transactions = {"not json"};
  put_raw("block_0000007", *codec::compact_encode(stored));
  put_raw("json_block", blockchain::serialize_block_json(make_block(8, "json")));

  auto legacy = get_block_by_hash(*db_, "legacy");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->index, 7u);
  EXPECT_EQ(legacy->tick_count, 1u);
  EXPECT_TRUE(legacy->transactions.empty());
  EXPECT_FALSE(cached_block_lookup("legacy"));
  EXPECT_EQ(get_block_by_hash(*db_, "json")->index, 8u);
  EXPECT_FALSE(cached_block_lookup("json"));
}

TEST_F(BlockLookupTest, ConfirmedTransactionsSkipUndecodable) {
  transaction::Transaction tx;
  tx.from = "alice";
  ASSERT_TRUE(db_->db().put(db_->db().cf(CONFIRMED_TX_CF), "a", *transaction::encode_transaction_record(tx)));
  ASSERT_TRUE(db_->db().put(db_->db().cf(CONFIRMED_TX_CF), "b", "junk"));
  auto txs = get_all_confirmed_transactions(*db_);
  ASSERT_TRUE(txs);
  ASSERT_EQ(txs->size(), 1u);
  EXPECT_EQ((*txs)[0].from, "alice");
}

// ---- Latest block --------------------------------------------------------------------------

class LatestBlockTest : public ::testing::Test {
 protected:
  LatestBlockSources sources(std::uint64_t slot) {
    LatestBlockSources s;
    s.proposed = &proposed_;
    s.current_slot = [slot] { return slot; };
    return s;
  }
  ProposedBlocksBySlot& by_slot() { return **proposed_.try_write(); }
  ProposedBlocks proposed_;
};

TEST_F(LatestBlockTest, InMemoryProposalsOfTheLastTenSlots) {
  by_slot()[5] = {};
  by_slot()[4] = {make_block(1, "first"), make_block(2, "second")};
  EXPECT_EQ((*get_latest_block(sources(5)))->hash, "second");
  by_slot().clear();
  by_slot()[0] = {make_block(3, "zero")};
  EXPECT_EQ((*get_latest_block(sources(5)))->hash, "zero");  // slots 5..1, then 0
  EXPECT_FALSE(*get_latest_block(sources(20)));               // slot 0 is out of reach
}

TEST_F(LatestBlockTest, BusyProposalsAndBadLedgerFallThroughToMain) {
  TempDir dir;
  auto main = open_main(dir);
  ASSERT_TRUE(main->db().put(main->db().cf(BLOCKS_CF), LATEST_BLOCK_KEY, encode(make_block(9, "main"))));
  auto ledger = Store::open(dir.sub("ledger"), LEDGER_COLUMN_FAMILIES);
  ASSERT_TRUE(ledger);
  ASSERT_TRUE((*ledger)->put((*ledger)->cf(BLOCKS_CF), LATEST_BLOCK_KEY, "undecodable"));

  by_slot()[3] = {make_block(1, "proposal")};
  auto s = sources(3);
  s.ledger = *ledger;
  s.main = main;
  {
    auto writer = proposed_.try_write();  // a writer holds the proposals
    ASSERT_TRUE(writer);
    EXPECT_EQ((*get_latest_block(s))->hash, "main");
  }
  EXPECT_EQ((*get_latest_block(s))->hash, "proposal");

  ASSERT_TRUE((*ledger)->put((*ledger)->cf(BLOCKS_CF), LATEST_BLOCK_KEY, encode(make_block(8, "ledger"))));
  s.proposed = nullptr;
  EXPECT_EQ((*get_latest_block(s))->hash, "ledger");
}

TEST_F(LatestBlockTest, WithoutMainDatabaseTheLegacyLedgerAnswers) {
  TempDir dir;
  auto ledger = Store::open(dir.sub("ledger"), std::array<std::string_view, 1>{"default"});
  ASSERT_TRUE(ledger);
  LatestBlockSources s;
  s.legacy_ledger = [&] { return *ledger; };
  auto r = get_latest_block(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Column family 'blocks' not found");
}

}  // namespace
}  // namespace velta::storage
