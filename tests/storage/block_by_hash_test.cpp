#include "storage/block_by_hash.hpp"

#include <gtest/gtest.h>

#include "blockchain/block_compact.hpp"
#include "blockchain/stored_block.hpp"
#include "runtime/testing.hpp"
#include "storage/block_cache.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "transaction/transaction_json.hpp"
#include "util/clock.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;
using testing::make_block;

std::string hash_of(char c) { return std::string(64, c); }

class BlockByHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_block_caches();
    db_ = testing::open_main(dir_);
  }
  void TearDown() override { clear_block_caches(); }

  std::optional<Block> lookup(const std::string& hash) {
    return runtime::run_to_completion(get_block_by_hash_async(db_, hash));
  }
  void put(BytesRef key, BytesRef value) { ASSERT_TRUE(db_->db().put(db_->db().cf(BLOCKS_CF), key, value)); }
  void del(BytesRef key) { ASSERT_TRUE(db_->db().del(db_->db().cf(BLOCKS_CF), key)); }

  util::FakeMonotonicClock clock_;
  util::ScopedMonotonicClock scoped_clock_{clock_};
  testing::TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(BlockByHashTest, EveryStoredFormIsFound) {
  Block compact = make_block(1, hash_of('1'), 10);
  Block v4 = make_block(2, hash_of('2'), 11);
  Block v1 = make_block(3, hash_of('3'), 12);
  blockchain::BlockV1 old{v1.index, v1.previous_hash, v1.timestamp, {},    v1.tx_root,  v1.hash,
                          v1.difficulty, v1.poh,      v1.signature, v1.slot, v1.parent_hash, v1.state_root,
                          v1.leader_pubkey, v1.validator, v1.tick_count, {}, {}, false};
  blockchain::StoredBlock legacy;
  legacy.index = 4;
  legacy.hash = hash_of('4');
  put(be8(1), testing::encode(compact));
  put(be8(2), *blockchain::encode_compact_stored_block(v4));
  put(be8(3), *codec::compact_encode(old));
  put("legacy", *codec::compact_encode(legacy));

  EXPECT_EQ(lookup(hash_of('1')), compact);
  EXPECT_EQ(lookup(hash_of('2'))->index, 2u);
  EXPECT_EQ(lookup(hash_of('3')), v1);
  EXPECT_EQ(lookup(hash_of('4'))->index, 4u);
  EXPECT_TRUE(cached_block_lookup(hash_of('1')));
  EXPECT_FALSE(cached_block_lookup(hash_of('4')));

  // The second lookup of a found block is served from the cache.
  del(be8(1));
  EXPECT_EQ(lookup(hash_of('1')), compact);
}

TEST_F(BlockByHashTest, StoredBlockJsonIsConvertedAndNotCached) {
  transaction::Transaction tx;
  tx.from = "a";
  tx.to = "b";
  std::string good;
  transaction::write_transaction_json(tx, good);
  blockchain::StoredBlock stored;
  stored.index = 9;
  stored.hash = hash_of('9');
  stored.transactions = {good, "{broken", good};
  put("json", blockchain::serialize_stored_block_json(stored));

  auto found = lookup(hash_of('9'));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tick_count, 1u);
  EXPECT_EQ(found->transactions.size(), 2u);
  EXPECT_FALSE(found->is_snapshot_stub);
  EXPECT_FALSE(cached_block_lookup(hash_of('9')));
  del("json");
  EXPECT_FALSE(lookup(hash_of('9')));  // walked again, not served from a cache
}

TEST_F(BlockByHashTest, HashRecordAnswersFirst) {
  Block b = make_block(5, hash_of('5'));
  WriteBatch batch;
  batch.put(db_->db().cf(BLOCKS_CF), "anywhere", testing::encode(b));
  stage_block_hash_index(batch, db_->db(), b.hash, BytesRef("anywhere"));
  ASSERT_TRUE(db_->db().write(batch));
  EXPECT_EQ(lookup(b.hash), b);
}

TEST_F(BlockByHashTest, MalformedHashesAnswerAtOnce) {
  put(be8(1), testing::encode(make_block(1, "ABC")));
  for (const std::string& h : {std::string("ABC"), std::string(""), hash_of('A'), std::string(63, 'a'),
                               std::string(65, 'a'), hash_of('g')}) {
    EXPECT_FALSE(lookup(h)) << h;
    EXPECT_FALSE(is_block_recently_missing(h)) << h;  // never even marked
  }
}

TEST_F(BlockByHashTest, MissesAreRememberedForTwoSeconds) {
  const std::string h = hash_of('7');
  EXPECT_FALSE(lookup(h));
  EXPECT_TRUE(is_block_recently_missing(h));
  put(be8(7), testing::encode(make_block(7, h)));
  EXPECT_FALSE(lookup(h));
  clock_.advance(std::chrono::seconds(2));
  EXPECT_EQ(lookup(h)->index, 7u);
}

}  // namespace
}  // namespace velta::storage
