// The transaction de-duplication window over a block's ancestors, and its bounded cache.
#include <gtest/gtest.h>

#include "blockchain/block_compact.hpp"
#include "blockchain/genesis_block.hpp"
#include "blockchain/state/tx_dedup_window.hpp"
#include "codec/compact.hpp"
#include "storage/block_cache.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"
#include "support.hpp"
#include "transaction/canonical.hpp"

namespace velta::blockchain::test {
namespace {

Transaction tx(const std::string& tag) {
  Transaction t;
  t.from = tag;
  t.amount = 1;
  return t;
}

class DedupWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::clear_block_caches();
    db_ = storage::testing::open_main(dir_);
  }
  void TearDown() override { storage::clear_block_caches(); }

  void store(const Block& b) {
    storage::WriteBatch batch;
    batch.put(db_->db().cf(storage::BLOCKS_CF), storage::be8(b.index), *encode_block_record(b));
    storage::stage_block_hash_index(batch, db_->db(), b.hash, storage::be8(b.index));
    ASSERT_TRUE(db_->db().write(batch));
  }
  void store_stub_list(const std::string& hash, const std::vector<std::string>& list) {
    ASSERT_TRUE(db_->db().put(db_->db().cf(storage::META_CF), std::string(kSnapshotAncestryTxPrefix) + hash,
                              *codec::compact_encode(list)));
  }
  Block with_txs(Block b, std::vector<Transaction> list) {
    b.transactions = std::move(list);
    return b;
  }

  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  AncestorTxCache cache_;
};

TEST_F(DedupWindowTest, WindowEndsAtTheFloorSlot) {
  // Block at slot 5000; floor 2888. The ancestor at 2887 ends the walk, so its parent (never
  // stored) is not needed.
  const std::string h1 = hex_hash(1, 50), h2 = hex_hash(2, 50), h3 = hex_hash(3, 50);
  store(body_block(3, 4000, h1, h2));
  store(with_txs(body_block(2, 2888, h2, h3), {tx("in-window")}));
  store(with_txs(body_block(1, 2887, h3, hex_hash(4, 50)), {tx("below-floor")}));
  const Block b = with_txs(body_block(4, 5000, hex_hash(9, 50), h1), {tx("in-window"), tx("below-floor"), tx("new")});
  auto dups = collect_ancestor_duplicate_txs(*db_, b, cache_);
  ASSERT_TRUE(dups) << dups.error().to_string();
  EXPECT_EQ(*dups, (std::set<std::string>{transaction::canonical_tx_hash(tx("in-window"))}));
  EXPECT_EQ(cache_.size(), 3u);
  // A second walk answers from the cache alone.
  storage::clear_block_caches();
  auto fresh = storage::testing::open_main(dir_, "other");
  EXPECT_EQ(collect_ancestor_duplicate_txs(*fresh, b, cache_).value(), *dups);
}

TEST_F(DedupWindowTest, SnapshotStubAncestorsNeedTheirRecordedList) {
  const std::string stub_hash = hex_hash(1, 51);
  Block stub = body_block(1, 100, stub_hash, std::string(64, '0'));
  stub.is_snapshot_stub = true;
  store(stub);
  const Block b = with_txs(body_block(2, 200, hex_hash(2, 51), stub_hash), {tx("listed"), tx("other")});

  auto missing = collect_ancestor_duplicate_txs(*db_, b, cache_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Validation error: missing authenticated ancestor " + stub_hash.substr(0, 16) +
                                             " inside transaction dedup window for block 2 slot 200");

  store_stub_list(stub_hash, {transaction::canonical_tx_hash(tx("listed"))});
  auto dups = collect_ancestor_duplicate_txs(*db_, b, cache_);
  ASSERT_TRUE(dups);
  EXPECT_EQ(*dups, (std::set<std::string>{transaction::canonical_tx_hash(tx("listed"))}));
}

TEST_F(DedupWindowTest, GenesisParentAndEmptyBlocks) {
  const Block genesis = canonical_genesis_block();
  store(genesis);
  const Block child = with_txs(body_block(1, 1, hex_hash(1, 52), genesis.hash), {tx("a")});
  auto dups = collect_ancestor_duplicate_txs(*db_, child, cache_);
  ASSERT_TRUE(dups);
  EXPECT_TRUE(dups->empty());
  EXPECT_EQ(cache_.get(genesis.hash)->slot, 0u);

  // No transactions: nothing is read and nothing cached.
  AncestorTxCache untouched;
  EXPECT_TRUE(collect_ancestor_duplicate_txs(*db_, body_block(5, 5, hex_hash(5, 52), hex_hash(404, 52)), untouched)
                  .value()
                  .empty());
  EXPECT_EQ(untouched.size(), 0u);
}

TEST(AncestorTxCache, BoundedAndFirstEntryStays) {
  AncestorTxCache cache;
  auto entry = [](std::uint64_t slot) { return std::make_shared<const AncestorTxEntry>(AncestorTxEntry{"p", {}, slot}); };
  for (std::uint64_t i = 0; i < kAncestorTxCacheLimit; ++i) cache.insert(hex_hash(i, 53), entry(i));
  EXPECT_EQ(cache.size(), kAncestorTxCacheLimit);
  cache.insert(hex_hash(1, 54), entry(1));  // full: a quarter goes first
  EXPECT_EQ(cache.size(), kAncestorTxCacheLimit - kAncestorTxCacheLimit / 4 + 1);
  cache.insert(hex_hash(1, 54), entry(99));
  EXPECT_EQ(cache.get(hex_hash(1, 54))->slot, 1u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get(hex_hash(1, 54)), nullptr);
}

}  // namespace
}  // namespace velta::blockchain::test
