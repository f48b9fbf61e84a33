// The published chain summary: the newest 512 blocks, the newest 50 transactions, totals.
#include <gtest/gtest.h>

#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "support.hpp"

namespace velta::blockchain::test {
namespace {

std::vector<Transaction> txs(std::size_t n, const std::string& tag) {
  std::vector<Transaction> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].from = tag + std::to_string(i);
    out[i].amount = i + 1;
    out[i].fee = 5;
  }
  return out;
}

std::vector<std::string> senders(const std::vector<TxSummary>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.from);
  return out;
}

TEST(ChainSummary, NewestBlocksAndTotals) {
  ChainFixture f;
  {
    auto w = f.write();
    for (std::uint64_t i = 1; i <= 600; ++i) {
      append_replayed_block(w, body_block(i, i, hex_hash(i, 40), i == 1 ? "" : hex_hash(i - 1, 40)));
    }
    w->chain[599] = header_only(w->chain[599]);
    w->chain[3].transactions = txs(2, "old");
    w->balances = {{"a", 10}, {"b", 0}, {"c", 5}};
    w->total_supply = 99;
    w->current_slot = 601;
    w->finalized_slot = 590;
  }
  publish_chain_summary(f.read());
  const ChainSummary s = read_chain_summary();
  ASSERT_EQ(s.recent_blocks.size(), 512u);
  EXPECT_EQ(s.recent_blocks.front().index, 89u);
  EXPECT_EQ(s.recent_blocks.back().index, 600u);
  EXPECT_FALSE(s.recent_blocks.back().materialized);  // header-only
  EXPECT_TRUE(s.recent_blocks.front().materialized);
  EXPECT_EQ(s.window_length, 600u);
  EXPECT_EQ(s.height, 600u);
  EXPECT_EQ(HIGHEST_BLOCK_INDEX.load(), 600u);
  EXPECT_EQ(s.tip_slot, 600u);
  EXPECT_EQ(s.first_hash, hex_hash(1, 40));
  EXPECT_EQ(s.first_timestamp, 1001u);
  EXPECT_EQ(s.latest_hash, hex_hash(600, 40));
  EXPECT_EQ(s.balance_total, 15u);
  EXPECT_EQ(s.balance_total_again, 15u);
  EXPECT_EQ(s.total_supply, 99u);
  EXPECT_EQ(s.account_count, 3u);
  EXPECT_EQ(s.funded_account_count, 2u);
  EXPECT_EQ(s.transaction_count, 2u);
  EXPECT_EQ(s.non_empty_block_count, 1u);
  EXPECT_EQ(s.current_slot, 601u);
  EXPECT_EQ(s.finalized_slot, 590u);
  EXPECT_GT(s.published_at_ms, 0u);
  // Transactions of blocks older than the newest 512 still fill the recent list.
  EXPECT_EQ(senders(s.recent_transactions), (std::vector<std::string>{"old0", "old1"}));
}

// A block that stays in the window is summarized once; one whose body arrives under the same
// hash (a header-only placeholder upgraded) is summarized again.
TEST(ChainSummary, BlockSummariesCarryOverUntilTheBodyChanges) {
  ChainFixture f;
  {
    auto w = f.write();
    append_replayed_block(w, body_block(1, 1, hex_hash(1, 41), ""));
    append_replayed_block(w, header_only(body_block(2, 2, hex_hash(2, 41), hex_hash(1, 41))));
    w->chain[0].transactions = txs(2, "a");
  }
  publish_chain_summary(f.read());
  const ChainSummary first = read_chain_summary();
  ASSERT_EQ(first.recent_blocks.size(), 2u);
  EXPECT_TRUE(first.recent_blocks[1].transactions->empty());
  f.write()->chain[1].transactions = txs(3, "b");
  publish_chain_summary(f.read());
  const ChainSummary second = read_chain_summary();
  EXPECT_EQ(second.recent_blocks[0].transactions, first.recent_blocks[0].transactions);  // the same list
  EXPECT_EQ(senders(*second.recent_blocks[1].transactions), (std::vector<std::string>{"b0", "b1", "b2"}));
}

TEST(ChainSummary, RecentTransactionsNewestBlockFirst) {
  struct Case {
    std::size_t older;
    std::size_t newest;
    std::size_t expected_count;
  };
  const Case cases[] = {{0, 60, 50}, {45, 10, 50}};
  for (const auto& c : cases) {
    ChainFixture f;
    {
      auto w = f.write();
      Block older = body_block(1, 1, hex_hash(1, 41), "");
      older.transactions = txs(c.older, "old");
      Block newest = body_block(2, 2, hex_hash(2, 41), hex_hash(1, 41));
      newest.transactions = txs(c.newest, "new");
      append_replayed_block(w, older);
      append_replayed_block(w, newest);
    }
    publish_chain_summary(f.write());
    const auto list = senders(read_chain_summary().recent_transactions);
    ASSERT_EQ(list.size(), c.expected_count);
    if (c.older == 0) {
      EXPECT_EQ(list.front(), "new0");
      EXPECT_EQ(list.back(), "new49");
    } else {
      EXPECT_EQ(list[0], "new0");
      EXPECT_EQ(list[9], "new9");
      EXPECT_EQ(list[10], "old0");
      EXPECT_EQ(list.back(), "old39");
    }
  }
}

}  // namespace
}  // namespace velta::blockchain::test
