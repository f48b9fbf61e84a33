// The chain rollback: its gates, the staking preflight, ledger-only blocks, the new tip and
// the stored latest-block pointers.
#include "blockchain/store/chain_undo.hpp"

#include <gtest/gtest.h>

#include "blockchain/state/state_flags.hpp"
#include "runtime/testing.hpp"
#include "storage/block_lookup.hpp"
#include "storage/schema.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "../state/store_support.hpp"
#include "../state/support.hpp"

namespace velta::blockchain::test {
namespace {

constexpr std::uint64_t kUndoSpace = 0x68;

Block undo_block(std::uint64_t index, std::uint64_t slot = 0) {
  Block b = body_block(index, slot == 0 ? index : slot, hex_hash(index, kUndoSpace),
                       index == 0 ? std::string() : hex_hash(index - 1, kUndoSpace));
  transaction::Transaction user;
  user.from = fmt::format("from-{}", index);
  user.to = fmt::format("to-{}", index);
  user.timestamp = index;
  transaction::Transaction vote = user;
  vote.transaction_type = transaction::TransactionType::Vote;
  vote.timestamp = index + 1'000'000;
  b.transactions = {user, vote};
  return b;
}

class ChainUndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stores.database = s.database;
    stores.ledger = ledger;
    stores.requeue = [this](std::vector<transaction::Transaction> txs) {
      for (auto& tx : txs) requeued.push_back(std::move(tx));
    };
  }
  void TearDown() override {
    mark_account_state_trusted("test");
    take_emergency_resync_request();
  }

  void to_window(const Block& b) {
    auto w = f.write();
    detail::append_block(*w, b);
  }
  void to_ledger(const Block& b) { put_block(*ledger->db, b); }
  void reset_chain() {
    auto w = f.write();
    w->chain.clear();
    w->clear_hash_index();
    w->highest_index = 0;
  }
  // Blocks lo..hi in the window and in the ledger.
  void window(std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t i = lo; i <= hi; ++i) {
      to_window(undo_block(i));
      to_ledger(undo_block(i));
    }
  }
  bool in_ledger(std::uint64_t index) {
    return (*ledger->db->get(ledger->db->cf(storage::BLOCKS_CF), storage::be8(index))).has_value();
  }
  Result<std::uint64_t> undo(std::uint64_t target, bool deep = false) {
    return runtime::run_to_completion([&]() -> runtime::Task<Result<std::uint64_t>> {
      auto w = f.write();
      auto task = undo_blocks(w, stores, target, deep);
      co_return co_await std::move(task);
    }());
  }
  // Every later write fails and is counted; the pointer rollback goes to a queue nobody drains.
  void fail_every_write() {
    auto fail = [this](auto&&...) -> Status {
      ++writes;
      return Err(std::string("disk full"));
    };
    stores.delete_ledger_block = fail;
    stores.write_main_batch = fail;
    stores.writer = queue.first;
  }

  StoreFixture s;
  std::shared_ptr<storage::DaridArozer> ledger = std::make_shared<storage::DaridArozer>(s.open("ledger"));
  ChainFixture f;
  UndoStores stores;
  std::vector<transaction::Transaction> requeued;
  int writes = 0;
  std::pair<storage::DbWriterSender, storage::DbWriterReceiver> queue = storage::db_writer_channel(4);
  CapturedLog log{"info"};
};

struct GateCase {
  const char* name;
  std::uint64_t lo, hi;           // window blocks
  std::uint64_t height;           // recorded height (0: the window's)
  std::uint64_t target;
  bool deep;
  std::uint64_t removed;
  const char* line;               // expected warn line part, or empty
  const char* absent;             // a line part that must not appear, or empty
};

TEST_F(ChainUndoTest, DepthAndGenesisGates) {
  const GateCase cases[] = {
      {"target at the tip", 0, 5, 0, 5, false, 0, "", "[ROLLBACK"},
      {"target above the tip", 0, 5, 0, 9, false, 0, "", "[ROLLBACK"},
      {"height 100 to 0: no cap", 0, 100, 0, 0, false, 100, "Reset block_height=0", "CAPPED"},
      {"height 101 to 0: genesis wipe", 0, 101, 0, 0, false, 0,
       "Refusing genesis wipe for established chain (h=101). Would destroy 101 blocks", ""},
      {"51 blocks capped", 900, 1000, 0, 949, false, 0,
       "Refusing rollback of 51 blocks (max=50, deep_reorg=false). Chain height=1000, target_index=949", ""},
      {"51 blocks deep", 900, 1000, 0, 949, true, 51,
       "Permitting rollback of 51 blocks (exceeds normal cap 50) under allow_deep_reorg policy", ""},
      {"50 blocks pass", 900, 1000, 0, 950, false, 50, "Rolling back 50 blocks to index 950", "DEEP REORG"},
      {"100,001 blocks deep capped", 999, 1000, 100'002, 1, true, 0, "(max=100000, deep_reorg=true)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_chain();
    window(c.lo, c.hi);
    if (c.height != 0) f.write()->highest_index = c.height;
    if (c.removed == 0) fail_every_write();
    log.clear();
    requeued.clear();
    writes = 0;

    auto result = undo(c.target, c.deep);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.removed);
    if (*c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    if (*c.absent) {
      EXPECT_FALSE(log.contains(c.absent));
    }
    auto r = f.read();
    if (c.removed == 0) {
      EXPECT_EQ(r->chain.back().index, c.hi);
      EXPECT_EQ(writes, 0);
      EXPECT_FALSE(queue.second.try_recv().has_value());
      EXPECT_TRUE(in_ledger(c.hi));
    } else {
      EXPECT_EQ(r->chain.back().index, c.target);
      EXPECT_EQ(r->highest_index, c.target);
      EXPECT_EQ(r->latest_block_hash, hex_hash(c.target, kUndoSpace));
      EXPECT_FALSE(r->block_index_by_hash().contains(hex_hash(c.hi, kUndoSpace)));
      EXPECT_EQ(r->largest_indexed(), c.target);
      EXPECT_EQ(CACHED_CHAIN_HEIGHT.load(), c.target);
      EXPECT_FALSE(in_ledger(c.target + 1));
      EXPECT_TRUE(in_ledger(c.target));
      EXPECT_EQ(requeued.size(), c.removed);  // the user transaction of each, never the vote
    }
    stores.delete_ledger_block = nullptr;
    stores.write_main_batch = nullptr;
    stores.writer.reset();
  }
}

TEST_F(ChainUndoTest, StakingBlockAboveTheTargetIsRefusedBeforeAnyChange) {
  window(0, 4);
  Block staking = undo_block(5);
  staking.transactions[0].transaction_type = transaction::TransactionType::StakeDelegate;
  to_window(staking);
  to_ledger(staking);
  to_window(undo_block(6));
  fail_every_write();

  auto result = undo(3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "rollback refused before mutation: block 5 slot 5 contains legacy non-atomic staking state; snapshot repair "
            "required");
  EXPECT_TRUE(log.contains("[ROLLBACK-STAKING-SAFETY] rollback refused before mutation: block 5"));
  EXPECT_TRUE(is_emergency_resync_requested());
  EXPECT_EQ(f.read()->chain.size(), 7u);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(in_ledger(5));
}

TEST_F(ChainUndoTest, AtomicStakingEpochBoundary) {
  test_support::ScopedEnv env("VELTA_STAKING_ATOMIC_ACTIVATION_SLOT", "0");
  struct Case {
    std::uint64_t target_slot, above_slot;
    bool refused;
  };
  for (const Case c : {Case{172'799, 172'800, true}, Case{172'800, 172'801, false}}) {
    SCOPED_TRACE(c.target_slot);
    reset_chain();
    to_window(undo_block(0));
    to_window(undo_block(1, c.target_slot));
    to_window(undo_block(2, c.above_slot));
    auto result = undo(1);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(),
                "rollback refused before mutation: block 2 slot 172800 (parent slot 172799) crosses an atomic-staking "
                "epoch boundary with a non-revertible in-block stake maturation; snapshot repair required");
      EXPECT_EQ(f.read()->chain.size(), 3u);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, 1u);
    }
  }
}

TEST_F(ChainUndoTest, LedgerOnlyBlockIsClearedRevertedDeletedAndNotCounted) {
  window(0, 6);
  Block ledger_only = undo_block(7);
  to_ledger(ledger_only);
  f.write()->highest_index = 7;
  auto confirmed = s.store->cf(storage::CONFIRMED_TX_CF);
  for (const auto& tx : ledger_only.transactions) ASSERT_TRUE(s.store->put(confirmed, transaction::transaction_id(tx), "x"));

  auto result = undo(4);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 2u);
  for (const auto& tx : ledger_only.transactions) {
    EXPECT_FALSE((*s.store->get(confirmed, transaction::transaction_id(tx))).has_value());
  }
  EXPECT_FALSE(in_ledger(7));
  EXPECT_TRUE(log.contains("[ROLLBACK] Deleted 1 additional blocks from RocksDB (not in ring buffer) during rollback to index 4"));
  EXPECT_TRUE(log.contains("[ROLLBACK] No UndoBlock for block " + std::string(short_hash(ledger_only.hash))));
  ASSERT_EQ(requeued.size(), 2u);  // blocks 5 and 6, not 7
  EXPECT_EQ(requeued[0].from, "from-5");
  EXPECT_EQ(requeued[1].from, "from-6");
}

TEST_F(ChainUndoTest, FailedLedgerDeleteAndConfirmedBatchAreLoggedAndTheRollbackGoesOn) {
  window(0, 6);
  to_ledger(undo_block(7));
  f.write()->highest_index = 7;
  fail_every_write();
  stores.writer.reset();

  auto result = undo(4);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 2u);
  EXPECT_TRUE(log.contains("Failed to delete block 6 from DaridArozer during rollback: disk full"));
  EXPECT_TRUE(log.contains("[ROLLBACK] Failed to clear CONFIRMED_TX_CF for orphaned block 7: disk full"));
  EXPECT_FALSE(log.contains("additional blocks"));
  EXPECT_EQ(f.read()->chain.back().index, 4u);
}

TEST_F(ChainUndoTest, NewTipWhenTheWindowEndsBelowTheTarget) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> window;
    std::vector<std::uint64_t> ledger;
    std::uint64_t target;
    std::uint64_t height;
    std::size_t chain_size;
    const char* line;
  };
  const Case cases[] = {
      {"tip below target", {0, 1, 2, 8, 9}, {5, 6, 7}, 5, 5, 4, "Ring buffer tip (2) < target (5). Loaded target from DaridArozer"},
      {"window empties, target recovered", {6, 7, 8}, {5}, 5, 5, 1, "Ring buffer empty  -  recovered block 5 from DaridArozer"},
      {"window empties, nothing to recover", {3, 4, 5}, {1, 2}, 0, 0, 0, "Chain is empty after rollback! block_height reset to 0"},
      {"genesis kept", {0, 1, 2}, {}, 0, 0, 1, "Reset block_height=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_chain();
    for (auto i : c.window) to_window(undo_block(i));
    for (auto i : c.ledger) to_ledger(undo_block(i));
    log.clear();
    auto result = undo(c.target);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(log.contains(c.line));
    auto r = f.read();
    EXPECT_EQ(r->chain.size(), c.chain_size);
    EXPECT_EQ(r->highest_index, c.height);
    if (c.chain_size != 0) {
      EXPECT_EQ(r->chain.back().index, c.target);
      EXPECT_EQ(r->latest_block_hash, hex_hash(c.target, kUndoSpace));
      EXPECT_EQ(r->block_index_by_hash().at(hex_hash(c.target, kUndoSpace)), c.target);
    }
  }
}

TEST_F(ChainUndoTest, FinalityGateProtectsOnlyMaterializedBlocks) {
  window(0, 10);
  {
    auto w = f.write();
    w->finalized_slot = 8;
    w->finalized_hashes[8] = hex_hash(99, kUndoSpace);  // held nowhere
  }
  auto result = undo(5);
  EXPECT_TRUE(log.contains("[ROLLBACK FINALITY CLAMP] finalized_slot cursor 8 is ahead of materialized finalized slot 0"));
  EXPECT_TRUE(log.contains("Rolling back 5 blocks"));

  window(6, 10);
  f.write()->finalized_hashes[7] = hex_hash(7, kUndoSpace);
  writes = 0;
  fail_every_write();
  result = undo(5);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0u);
  EXPECT_TRUE(log.contains(
      "ROLLBACK BLOCKED: target_slot=5 (target_index=5) is below materialized_finalized_slot=7 - refusing destructive "
      "rollback"));
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(f.read()->chain.back().index, 10u);
}

// After the rollback the main database names the new tip as its latest block, also after a
// reopen, whether the write actor runs or not.
TEST(ChainUndoPointers, StoredLatestBlockIsTheNewTipAfterAReopen) {
  for (bool with_writer : {false, true}) {
    SCOPED_TRACE(with_writer);
    test_support::TempDir dir{"velta-undo-reopen"};
    const std::string main_path = (dir.path() / "main").string();
    ChainFixture f;
    {
      auto database = storage::Database::initialize(main_path, storage::DatabaseIdentity{"n", "p"}).value();
      auto ledger_store = storage::Store::open((dir.path() / "ledger").string(), storage::MAIN_COLUMN_FAMILIES);
      ASSERT_TRUE(ledger_store);
      UndoStores stores;
      stores.database = database;
      stores.ledger = std::make_shared<storage::DaridArozer>(*ledger_store);
      stores.requeue = [](std::vector<transaction::Transaction>) {};
      std::vector<storage::DbWriterCommand> group;
      for (std::uint64_t i = 0; i <= 10; ++i) {
        Block b = undo_block(i);
        group.emplace_back(storage::WriteBlock{b});
        put_block(*stores.ledger->db, b);
        auto w = f.write();
        detail::append_block(*w, b);
      }
      ASSERT_TRUE(storage::process_command_group(*database, group).empty());
      std::optional<storage::SpawnedDbWriter> writer;
      if (with_writer) {
        writer = storage::spawn_db_writer(database);
        stores.writer = writer->sender;
      }
      auto result = runtime::run_to_completion([&]() -> runtime::Task<Result<std::uint64_t>> {
        auto w = f.write();
        auto task = undo_blocks(w, stores, 7, false);
        co_return co_await std::move(task);
      }());
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, 3u);
      if (writer) {
        stores.writer.reset();
        writer->sender = {};
        writer->task.join();
      }
    }
    auto reopened = storage::Database::initialize(main_path, storage::DatabaseIdentity{"n", "p"}).value();
    storage::LatestBlockSources sources;
    sources.main = reopened;
    auto latest = storage::get_latest_block(sources);
    ASSERT_TRUE(latest && latest->has_value());
    EXPECT_EQ((*latest)->index, 7u);
    EXPECT_EQ((*latest)->hash, hex_hash(7, kUndoSpace));
    mark_account_state_trusted("test");
    take_emergency_resync_request();
  }
}

}  // namespace
}  // namespace velta::blockchain::test
