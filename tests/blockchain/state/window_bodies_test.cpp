// The window keeps transactions only in its newest part; older finalized blocks give theirs
// back to memory and readers get them from the store.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/state/window_bodies.hpp"
#include "storage/block_cache.hpp"
#include "store_support.hpp"
#include "support.hpp"

namespace velta::blockchain::test {
namespace {

Block block_with_txs(std::uint64_t n) {
  Block b = body_block(n, 10 * n, hex_hash(n, 60), n == 1 ? std::string(64, '0') : hex_hash(n - 1, 60));
  b.tx_root = hex_hash(n, 61);
  for (std::uint64_t t = 0; t < 3; ++t) {
    Transaction tx;
    tx.from = "sender" + std::to_string(n);
    tx.amount = n * 10 + t;
    b.transactions.push_back(tx);
  }
  return b;
}

class WindowBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override { storage::clear_block_caches(); }
  void TearDown() override { storage::clear_block_caches(); }

  // Stores blocks first..last (as the block store does before the chain insert) and appends them.
  void append(std::uint64_t first, std::uint64_t last) {
    auto w = chain_.write();
    for (std::uint64_t n = first; n <= last; ++n) {
      put_block(*store_.store, block_with_txs(n));
      append_replayed_block(w, block_with_txs(n));
    }
  }
  std::vector<std::uint64_t> released_numbers() {
    auto r = chain_.read();
    std::vector<std::uint64_t> out;
    for (const Block& b : r->chain) {
      if (r->body_released(b)) out.push_back(b.index);
    }
    return out;
  }

  StoreFixture store_;
  ChainFixture chain_;
};

std::vector<std::uint64_t> numbers(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

TEST_F(WindowBodiesTest, OnlyFinalizedBlocksPastTheNewestKeepNoTransactions) {
  chain_.write()->body_keep = 8;
  append(1, 20);
  EXPECT_TRUE(released_numbers().empty());  // nothing finalized yet

  chain_.write()->finalized_slot = 60;  // blocks 1..6
  append(21, 21);
  EXPECT_EQ(released_numbers(), numbers(1, 6));

  chain_.write()->finalized_slot = 1'000;
  append(22, 30);  // the newest 8 (23..30) keep theirs
  EXPECT_EQ(released_numbers(), numbers(1, 22));
  {
    auto r = chain_.read();
    for (const Block& b : r->chain) {
      EXPECT_EQ(r->transaction_count(b), 3u) << b.index;
      EXPECT_EQ(b.transactions.empty(), r->body_released(b)) << b.index;
      EXPECT_EQ(b.tx_root, hex_hash(b.index, 61));  // every other field stays
    }
    publish_chain_summary(r);
  }
  EXPECT_EQ(read_chain_summary().transaction_count, 90u);
  EXPECT_EQ(read_chain_summary().non_empty_block_count, 30u);
}

TEST_F(WindowBodiesTest, ReadersGetReleasedTransactionsFromTheStore) {
  chain_.write()->body_keep = 2;
  chain_.write()->finalized_slot = 1'000;
  append(1, 10);
  std::vector<Block> copies;
  std::unordered_set<std::string> released;
  {
    auto r = chain_.read();
    copies.assign(r->chain.begin(), r->chain.end());
    released = released_among(*r, copies);
  }
  EXPECT_EQ(released.size(), 8u);
  EXPECT_EQ(restore_released_bodies(*store_.database, copies, released), 8u);
  for (const Block& b : copies) EXPECT_EQ(b, block_with_txs(b.index)) << b.index;

  // A block the store lost stays without its transactions.
  ASSERT_TRUE(store_.store->del(store_.store->cf(storage::BLOCKS_CF), storage::be8(3)));
  storage::clear_block_caches();
  std::vector<Block> again;
  {
    auto r = chain_.read();
    again.assign(r->chain.begin(), r->chain.begin() + 4);
  }
  EXPECT_EQ(restore_released_bodies(*store_.database, again, released), 3u);
  EXPECT_TRUE(again[2].transactions.empty());
}

TEST_F(WindowBodiesTest, TrimmedAndResetBlocksAreForgotten) {
  {
    auto w = chain_.write();
    w->body_keep = 2;
    w->window_limit = 5;
    w->finalized_slot = 1'000;
  }
  append(1, 12);
  EXPECT_EQ(released_numbers(), numbers(8, 10));
  {
    auto w = chain_.write();
    EXPECT_FALSE(w->body_released(block_with_txs(1)));  // released, then trimmed
    reset_chain_for_replay(w);
    EXPECT_FALSE(w->body_released(block_with_txs(9)));
  }
}

}  // namespace
}  // namespace velta::blockchain::test
