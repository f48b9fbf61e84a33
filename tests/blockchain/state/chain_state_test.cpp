// The chain-state object: block predicates, the latest hash, self-heal, window trimming and
// the process-wide handle.
#include <gtest/gtest.h>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_state.hpp"
#include "support.hpp"

namespace velta::blockchain::test {
namespace {

TEST(BlockPredicates, HeaderOnlyNeedsEveryFieldEmpty) {
  const Block header = header_only(body_block(1, 1, hex_hash(1), hex_hash(0)));
  struct Case {
    const char* name;
    void (*change)(Block&);
    bool header_only;
  };
  const Case cases[] = {
      {"bare header", [](Block&) {}, true},
      {"zero root", [](Block& b) { b.tx_root = std::string(64, '0'); }, true},
      {"63 zeros", [](Block& b) { b.tx_root = std::string(63, '0'); }, false},
      {"real root", [](Block& b) { b.tx_root = std::string(63, '0') + "1"; }, false},
      {"poh", [](Block& b) { b.poh = "p"; }, false},
      {"signature", [](Block& b) { b.signature = "s"; }, false},
      {"state root", [](Block& b) { b.state_root = ""; }, false},
      {"transaction", [](Block& b) { b.transactions.emplace_back(); }, false},
  };
  for (const auto& c : cases) {
    Block b = header;
    c.change(b);
    EXPECT_EQ(is_header_only(b), c.header_only) << c.name;
    EXPECT_EQ(block_has_body(b), !c.header_only) << c.name;
    EXPECT_EQ(is_placeholder(b), c.header_only) << c.name;
    b.is_snapshot_stub = true;
    EXPECT_TRUE(is_placeholder(b)) << c.name;
    EXPECT_FALSE(is_materialized(b)) << c.name;
  }
  EXPECT_EQ(short_hash("0123456789"), "01234567");
  EXPECT_EQ(short_hash("abc"), "abc");
}

TEST(ChainState, LineageCopiesDropTransactionsButNotTheBodyVerdict) {
  Block full = body_block(2, 5, hex_hash(2), hex_hash(1));
  full.transactions.resize(3);
  full.transactions[0].signature = "s0";
  full.state_root = hex_hash(9);
  full.vrf_proof = Bytes{1, 2};
  full.execution_group_offsets = std::vector<std::uint64_t>{3};
  Block expected = full;
  expected.transactions.clear();
  EXPECT_EQ(block_lineage_copy(full), expected);
  EXPECT_TRUE(is_materialized(block_lineage_copy(full)));
  // Nothing but its transactions shows this one has a body: it is copied whole.
  Block bare = header_only(full);
  bare.transactions.resize(1);
  EXPECT_EQ(block_lineage_copy(bare), bare);
  EXPECT_EQ(block_lineage_copy(header_only(full)), header_only(full));

  Blockchain chain;
  chain.chain = {body_block(0, 0, hex_hash(0), ""), full};
  const std::vector<Block> copy = chain_lineage_copy(chain);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0], chain.chain[0]);
  EXPECT_EQ(copy[1], expected);
}

TEST(ChainState, LatestHashFallsBackToTheHighestBlock) {
  ChainFixture f;
  EXPECT_EQ(get_latest_hash(f.read()), "");
  {
    auto w = f.write();
    w->chain.push_back(body_block(5, 9, "five", ""));
    w->chain.push_back(body_block(7, 3, "seven-a", ""));
    w->chain.push_back(body_block(7, 3, "seven-b", ""));  // tie: the later one
    w->chain.push_back(body_block(6, 20, "six", ""));
  }
  EXPECT_EQ(get_latest_hash(f.read()), "seven-b");
  f.write()->latest_block_hash = "set";
  EXPECT_EQ(get_latest_hash(f.read()), "set");
}

TEST(ChainState, SelfHealRepairsIndexAndTipOnce) {
  ChainFixture f;
  {
    auto w = f.write();
    w->chain.push_back(body_block(0, 0, hex_hash(0, 1), ""));
    w->chain.push_back(body_block(1, 4, hex_hash(1, 1), hex_hash(0, 1)));
    w->index_block_hash(hex_hash(0, 1), 0);
    w->latest_block_hash = hex_hash(0, 1);
    w->current_slot = 50;
    w->highest_index = 9;
  }
  CapturedLog log;
  self_heal_latest_block_hash(f.write());
  EXPECT_EQ(log.count("Self-heal: latest_block_hash was stale (00000000 -> 00000000); updating to chain tip"), 1u);
  EXPECT_EQ(log.count("Self-heal: rebuilt missing block_index_by_hash entries (2 total)"), 1u);
  {
    auto r = f.read();
    EXPECT_EQ(r->latest_block_hash, hex_hash(1, 1));
    EXPECT_EQ(r->highest_index, 1u);
    EXPECT_EQ(r->current_slot, 50u);  // never lowered
    EXPECT_EQ(r->block_index_by_hash().at(hex_hash(1, 1)), 1u);
  }
  log.clear();
  self_heal_latest_block_hash(f.write());
  EXPECT_TRUE(log.messages().empty());
}

TEST(ChainState, TrimKeepsGenesisFirstOrDropsTheOldest) {
  for (std::uint64_t first : {0u, 5000u}) {
    ChainFixture f;
    auto w = f.write();
    w->window_limit = 16;
    for (std::uint64_t i = first; i < first + 17; ++i) {
      append_replayed_block(w, body_block(i, i + 1, hex_hash(i, 2), i == first ? "" : hex_hash(i - 1, 2)));
    }
    ASSERT_EQ(w->chain.size(), 16u) << first;
    if (first == 0) {
      EXPECT_EQ(w->chain.front().index, 0u);
      EXPECT_EQ(w->chain[1].index, 2u);
    } else {
      EXPECT_EQ(w->chain.front().index, first + 1);
    }
    EXPECT_EQ(w->block_index_by_hash().size(), 17u);  // never pruned
    EXPECT_EQ(w->slot_positions.size(), 16u);
    for (const auto& [slot, pos] : w->slot_positions) EXPECT_EQ(w->chain[pos].slot, slot);
  }
}

TEST(ChainState, HighWaterMarksOnlyRise) {
  std::atomic<std::uint64_t> cell{10};
  raise_to(cell, 5);
  EXPECT_EQ(cell.load(), 10u);
  raise_to(cell, 12);
  EXPECT_EQ(cell.load(), 12u);
  EXPECT_EQ(&CACHED_CHAIN_HEIGHT, &HIGHEST_BLOCK_INDEX);
}

TEST(ChainState, GlobalHandleIsSetOnce) {
  auto first = std::make_shared<ChainLock>();
  CapturedLog log;
  const bool was_empty = global_blockchain_state() == nullptr;
  set_global_blockchain_state(first);
  EXPECT_FALSE(set_global_blockchain_state(std::make_shared<ChainLock>()));
  EXPECT_EQ(log.count("GLOBAL_BLOCKCHAIN_STATE already initialized"), 1u);
  if (was_empty) {
    EXPECT_EQ(global_blockchain_state(), first);
  }
}

}  // namespace
}  // namespace velta::blockchain::test
