// The start-up ledger replay: both stores, genesis, the ring, chunks and foreign parents.
#include <gtest/gtest.h>

#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/ledger_replay.hpp"
#include "blockchain/state/state_flags.hpp"
#include "runtime/testing.hpp"
#include "store_support.hpp"
#include "support.hpp"

namespace velta::blockchain::test {
namespace {

constexpr std::uint64_t kReplayHashSpace = 73;
const std::string kZero(64, '0');

Block replay_block(std::uint64_t i) {
  return body_block(i, i, hex_hash(i, kReplayHashSpace), i == 0 ? kZero : hex_hash(i - 1, kReplayHashSpace));
}

// Blocks first..last into `db` in one batch.
void store_blocks(storage::Store& db, std::uint64_t first, std::uint64_t last) {
  storage::WriteBatch batch;
  for (std::uint64_t i = first; i <= last; ++i) {
    batch.put(db.cf(storage::BLOCKS_CF), storage::be8(i), *encode_block_record(replay_block(i)));
  }
  ASSERT_TRUE(db.write(batch));
}

class LedgerReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sources.database = s.database;
    sources.genesis = [] { return std::optional<Block>(replay_block(0)); };
  }
  void TearDown() override {
    mark_account_state_trusted("test");
    take_emergency_resync_request();
  }
  Status replay() { return runtime::run_to_completion(replay_ledger_from(sources, chain)); }
  std::vector<std::uint64_t> chain_indexes() {
    std::vector<std::uint64_t> out;
    for (const auto& b : chain->try_read().value()->chain) out.push_back(b.index);
    return out;
  }

  StoreFixture s;
  LedgerReplaySources sources;
  std::shared_ptr<ChainLock> chain = std::make_shared<ChainLock>();
};

TEST_F(LedgerReplayTest, EmptyStoresGiveGenesisAlone) {
  CapturedLog log;
  ASSERT_TRUE(replay());
  EXPECT_EQ(chain_indexes(), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(log.contains("[LEDGER-REPLAY] Replaying 1 stored blocks through index 0 / slot 0."));
  EXPECT_TRUE(log.contains("[LEDGER-REPLAY] Complete: replayed 1 of 1 stored blocks, max_slot=0, foreign_parent_count=0"));
  EXPECT_TRUE(log.contains("[STARTUP SYNC] Recorded loaded chain tip slot: 0"));
}

TEST_F(LedgerReplayTest, WithoutGenesisNothingIsPushed) {
  sources.genesis = {};
  CapturedLog log;
  ASSERT_TRUE(replay());
  EXPECT_TRUE(chain_indexes().empty());
  EXPECT_TRUE(log.contains("[LEDGER-REPLAY] Replaying 0 stored blocks through index 0 / slot 0."));
  EXPECT_FALSE(log.contains("Complete"));
}

TEST_F(LedgerReplayTest, TheLedgerCopyOfAnIndexWinsAndForeignParentsAreCounted) {
  store_blocks(*s.store, 0, 3);
  sources.ledger = std::make_shared<storage::DaridArozer>(s.open("ledger"));
  Block other = body_block(2, 2, hex_hash(200, kReplayHashSpace), hex_hash(1, kReplayHashSpace));
  put_block(*sources.ledger->db, other);
  CapturedLog log;
  ASSERT_TRUE(replay());
  auto r = chain->try_read().value();
  ASSERT_EQ(r->chain.size(), 4u);
  EXPECT_EQ(r->chain[2].hash, hex_hash(200, kReplayHashSpace));
  EXPECT_TRUE(log.contains("foreign_parent_count=1"));  // block 3 names the main database's block 2
}

TEST_F(LedgerReplayTest, PushesInChunksAndLogsProgressOnce) {
  store_blocks(*s.store, 0, 119);
  CapturedLog log;
  ASSERT_TRUE(replay());
  EXPECT_EQ(chain_indexes().size(), 120u);
  EXPECT_EQ(log.count("[LEDGER-REPLAY] Progress"), 1u);
  EXPECT_TRUE(log.contains("[LEDGER-REPLAY] Progress 120/120 blocks (last_slot=119, foreign_parent_count=0"));
  EXPECT_EQ(CACHED_CHAIN_HEIGHT.load(), 119u);
  EXPECT_EQ(latest_block_index(*chain->try_read().value()), 119u);
  EXPECT_EQ(storage::read_be8(**s.store->get(s.store->cf(storage::META_CF), storage::META_ACCOUNTS_COMMITTED_SLOT)),
            119u);
}

TEST_F(LedgerReplayTest, TheRingKeepsGenesisAndTheNewestBlocks) {
  for (std::uint64_t tip : {16'383u, 16'384u}) {
    store_blocks(*s.store, 0, tip);
    chain = std::make_shared<ChainLock>();
    CapturedLog log;
    ASSERT_TRUE(replay());
    auto indexes = chain_indexes();
    ASSERT_EQ(indexes.size(), 16'384u);
    EXPECT_EQ(indexes[0], 0u);
    EXPECT_EQ(indexes[1], tip == 16'383u ? 1u : 2u);
    EXPECT_EQ(indexes.back(), tip);
    EXPECT_EQ(log.contains("replaying 16384 recent blocks (ring cap 16384)"), tip == 16'384u);
    EXPECT_TRUE(log.contains(fmt::format("Complete: replayed 16384 of {} stored blocks", tip + 1)));
  }
}

TEST_F(LedgerReplayTest, AReplayOfTheSameStoresResumesTheSameTip) {
  store_blocks(*s.store, 0, 60);
  ASSERT_TRUE(replay());
  std::string tip = chain->try_read().value()->latest_block_hash;
  chain = std::make_shared<ChainLock>();
  ASSERT_TRUE(replay());
  EXPECT_EQ(chain->try_read().value()->latest_block_hash, tip);
  EXPECT_EQ(tip, hex_hash(60, kReplayHashSpace));
}

}  // namespace
}  // namespace velta::blockchain::test
