// The transaction de-duplication window over a block's ancestors, and its bounded cache.
#include <gtest/gtest.h>

#include <map>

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
#include "util/hex.hpp"

namespace velta::blockchain::test {
namespace {

Transaction tx(const std::string& tag) {
  Transaction t;
  t.from = tag;
  t.amount = 1;
  return t;
}

Hash32 transaction_hash_bytes(const Transaction& t) {
  Hash32 out{};
  EXPECT_TRUE(util::hex_decode_into(transaction::canonical_tx_hash(t), out));
  return out;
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

// A tree of ancestors in the cache (hash, parent, slot, transaction tags), then checks asked in
// turn, each with the answer a walk along its parent links gives: children of one branch,
// of a fork and back, floors that rise and fall, a tag in two blocks of one branch.
//
//   G(0) - A1(10){a,r} - A2(20){b} - A3(30){c,r}
//                               \- B3(25){d}
//   M1(100){m} - M2(90){n}   (slots that do not rise: answered by the walk)
TEST_F(DedupWindowTest, ChecksFollowTheBranchAndFloorOfEachBlock) {
  const std::string zero(64, '0');
  struct Node {
    const char* name;
    const char* parent;
    std::uint64_t slot;
    std::vector<std::string> tags;
  };
  const std::vector<Node> tree = {{"G", nullptr, 0, {}},        {"A1", "G", 10, {"a", "r"}}, {"A2", "A1", 20, {"b"}},
                                  {"A3", "A2", 30, {"c", "r"}}, {"B3", "A2", 25, {"d"}},     {"M1", nullptr, 100, {"m"}},
                                  {"M2", "M1", 90, {"n"}}};
  std::map<std::string, std::string> hash_of;
  for (std::size_t i = 0; i < tree.size(); ++i) hash_of[tree[i].name] = hex_hash(i + 1, 55);
  for (const Node& n : tree) {
    auto entry = std::make_shared<AncestorTxEntry>();
    entry->previous_hash = n.parent ? hash_of[n.parent] : zero;
    entry->slot = n.slot;
    for (const auto& tag : n.tags) entry->tx_hashes.push_back(transaction_hash_bytes(tx(tag)));
    cache_.insert(hash_of[n.name], std::move(entry));
  }
  struct Check {
    const char* parent;
    std::uint64_t slot;
    std::vector<std::string> tags;
    std::vector<std::string> duplicates;
  };
  const std::vector<Check> checks = {
      {"A3", 40, {"a", "c", "x"}, {"a", "c"}},
      {"B3", 35, {"c", "d", "a"}, {"d", "a"}},  // the fork: A3 is not its ancestor
      {"A3", 41, {"c", "d"}, {"c"}},            // back on the first branch
      {"A3", 2'130, {"a", "b", "c", "r"}, {"b", "c", "r"}},  // floor 18: A1 below
      {"A3", 2'141, {"b", "c"}, {"c"}},                      // floor 29: A2 below too
      {"A3", 2'143, {"c", "r"}, {}},                         // floor 31: nothing left
      {"A3", 2'122, {"a", "b"}, {"a", "b"}},                 // floor 10 again: A1 back in
      {"A2", 2'122, {"r", "c"}, {"r"}},                      // A3 leaves, r stays from A1
      {"A1", 11, {"r"}, {"r"}},
      {"G", 1, {"a"}, {}},
      {"M2", 200, {"m", "n", "a"}, {"m", "n"}},
      {"A3", 60, {"a", "b", "c", "d", "r"}, {"a", "b", "c", "r"}},
  };
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const Check& c = checks[i];
    std::vector<Transaction> txs;
    for (const auto& tag : c.tags) txs.push_back(tx(tag));
    const Block b = with_txs(body_block(100 + i, c.slot, hex_hash(100 + i, 55), hash_of[c.parent]), txs);
    auto dups = collect_ancestor_duplicate_txs(*db_, b, cache_);
    ASSERT_TRUE(dups) << "check " << i << ": " << dups.error().to_string();
    std::set<std::string> expected;
    for (const auto& tag : c.duplicates) expected.insert(transaction::canonical_tx_hash(tx(tag)));
    EXPECT_EQ(*dups, expected) << "check " << i;
  }
}

TEST_F(DedupWindowTest, AMissingAncestorFailsUntilItIsStored) {
  // A2 -> A1 (not stored yet, not cached) -> genesis parent.
  const std::string a1 = hex_hash(1, 56), a2 = hex_hash(2, 56);
  auto entry = std::make_shared<AncestorTxEntry>();
  entry->previous_hash = a1;
  entry->slot = 20;
  cache_.insert(a2, entry);
  const Block b = with_txs(body_block(3, 30, hex_hash(3, 56), a2), {tx("early")});
  auto missing = collect_ancestor_duplicate_txs(*db_, b, cache_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Validation error: missing authenticated ancestor " + a1.substr(0, 16) +
                                             " inside transaction dedup window for block 3 slot 30");
  store(with_txs(body_block(1, 10, a1, std::string(64, '0')), {tx("early")}));
  storage::clear_block_caches();  // the lookup's missing mark would answer for 2 s
  auto dups = collect_ancestor_duplicate_txs(*db_, b, cache_);
  ASSERT_TRUE(dups) << dups.error().to_string();
  EXPECT_EQ(*dups, (std::set<std::string>{transaction::canonical_tx_hash(tx("early"))}));
}

TEST_F(DedupWindowTest, TheWindowHoldsOnlyTheBlocksOfItsSlots) {
  // One block a slot, each checked and then entered, as execution does: the window keeps the
  // blocks of the last 2,112 slots and the hashes of their transactions, however long the chain.
  std::string parent(64, '0');
  constexpr std::uint64_t kBlocks = 3'000;
  for (std::uint64_t slot = 1; slot <= kBlocks; ++slot) {
    std::vector<Transaction> txs = {tx("t" + std::to_string(slot))};
    if (slot > 2'112) txs.push_back(tx("t" + std::to_string(slot - 2'112)));
    const Block b = with_txs(body_block(slot, slot, hex_hash(slot, 57), parent), std::move(txs));
    auto dups = collect_ancestor_duplicate_txs(*db_, b, cache_);
    ASSERT_TRUE(dups) << dups.error().to_string();
    // The second transfer repeats the block 2,112 slots back: still inside the window.
    ASSERT_EQ(dups->size(), slot > 2'112 ? 1u : 0u) << "slot " << slot;
    auto entry = std::make_shared<AncestorTxEntry>();
    entry->previous_hash = parent;
    entry->slot = slot;
    for (const auto& t : b.transactions) entry->tx_hashes.push_back(transaction_hash_bytes(t));
    cache_.insert(b.hash, std::move(entry));
    parent = b.hash;
  }
  std::lock_guard lock(cache_.window_mutex());
  EXPECT_EQ(cache_.window().blocks.size(), 2'112u);  // slots 888..2999 for the block at 3000
  EXPECT_EQ(cache_.window().blocks.front().entry->slot, kBlocks - 2'112);
  // The transfers of slots 888..2999 and the repeats of slots 1..887 they carry.
  EXPECT_EQ(cache_.window().counts.size(), 2'999u);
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
