#include "storage/darid_arozer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account_data.hpp"
#include "blockchain/block_compact.hpp"
#include "blockchain/stored_block.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "storage/checkpoint.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::storage {
namespace {

namespace fs = std::filesystem;
using account::AccountData;
using blockchain::Block;
using testing::make_block;
using testing::TempDir;

class DaridArozerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.sub("ledger_db"), LEDGER_COLUMN_FAMILIES);
    ASSERT_TRUE(opened) << opened.error();
    store_ = *opened;
    ledger_ = std::make_shared<DaridArozer>(store_, LedgerOptions{dir_.sub("snapshots")});
    OPTIMIZATION_RUNNING.store(false);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::run_to_completion(std::move(task));
  }
  ColumnFamily cf(std::string_view name) { return store_->cf(name); }
  void put_account(const std::string& key, const AccountData& data) {
    ASSERT_TRUE(store_->put(cf(ACCOUNTS_CF), key, *codec::compact_encode(data)));
  }
  std::optional<AccountData> account(const std::string& key) {
    auto v = *store_->get(cf(ACCOUNTS_CF), key);
    if (!v) return std::nullopt;
    return *codec::compact_decode<AccountData>(*v);
  }
  void stage(const std::string& key, const std::string& account, i128 delta, std::optional<Bytes> data = {}) {
    ledger_->delta_batcher->stage(key, AccountDelta{delta, account, std::move(data)});
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<DaridArozer> ledger_;
};

TEST_F(DaridArozerTest, FreshLedgerStartsEmptyAndAtZero) {
  EXPECT_EQ(ledger_->account_index->entries.size(), 0u);
  EXPECT_EQ(ledger_->account_index->cached_locations(), 0u);
  EXPECT_EQ(ledger_->delta_batcher->pending_count(), 0u);
  for (const auto* s : {ledger_->gc_state.get(), ledger_->compaction_state.get(), ledger_->snapshot_state.get()}) {
    EXPECT_EQ(s->last_slot.load(), 0u);
    EXPECT_EQ(s->total.load(), 0u);
    EXPECT_FALSE(s->running.load());
  }
  EXPECT_EQ(ledger_->last_opt.load() + ledger_->optimization_cycles.load() + ledger_->blocks_stored.load(), 0u);
  EXPECT_EQ(ledger_map_shards() & (ledger_map_shards() - 1), 0u);
}

TEST_F(DaridArozerTest, CycleGateAndDueSteps) {
  const struct {
    std::uint64_t slot;
    std::uint64_t cycles, last_opt, gc_last;
  } cases[] = {
      {0, 0, 0, 0},            // not above last_opt
      {100, 1, 100, 0},        // runs; nothing interval-driven is due
      {105, 1, 100, 0},        // under 10 slots later
      {110, 2, 110, 0},        // runs again
      {172'800, 3, 172'800, 172'800},  // every step due, a checkpoint included
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ledger_->run_optimization_cycle(c.slot)) << c.slot;
    EXPECT_EQ(ledger_->optimization_cycles.load(), c.cycles) << c.slot;
    EXPECT_EQ(ledger_->last_opt.load(), c.last_opt) << c.slot;
    EXPECT_EQ(ledger_->gc_state->last_slot.load(), c.gc_last) << c.slot;
  }
  EXPECT_EQ(ledger_->compaction_state->total.load(), 1u);
  EXPECT_EQ(ledger_->snapshot_state->last_slot.load(), 172'800u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.sub("snapshots"))) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("epoch_172800_")) << names[0];
  EXPECT_EQ(names[0].size(), std::string("epoch_172800_").size() + 14);
}

TEST_F(DaridArozerTest, StepsBehindTheirLastSlotAreSkippedWithTheirLabels) {
  for (auto* state : {ledger_->gc_state.get(), ledger_->compaction_state.get(), ledger_->snapshot_state.get()}) {
    state->last_slot.store(500);
  }
  test_support::CapturedLog log("debug");
  ASSERT_TRUE(ledger_->run_optimization_cycle(100));
  for (const char* line : {"[GC] Skipping (non-monotonic) current_slot=100 <= last_gc=500",
                           "[COMPACT] Skipping (non-monotonic) current_slot=100 <= last_compaction=500",
                           "[SNAPSHOT] Skipping (non-monotonic) current_slot=100 <= last_snapshot=500"}) {
    EXPECT_TRUE(log.has(line, util::log::Level::debug)) << line;
  }
  EXPECT_EQ(ledger_->gc_state->last_slot.load(), 500u);
}

TEST_F(DaridArozerTest, GcAndIndexCleanupCutOffAtTheRetentionWindow) {
  const std::uint64_t slot = 1'000 + kRetentionWindow;  // cut-off 1,000
  for (std::string key : {"slot_999_x", "slot_+5_x", "slot_5", "slot_1000_x", "slot_abc_x", "slot_", "slot"}) {
    ASSERT_TRUE(store_->put(cf(APPENDVEC_OFFSETS_CF), key, "v"));
  }
  auto& entries = ledger_->account_index->entries;
  entries.insert_or_assign("at-cutoff", AccountIndexEntry{1'000, true});
  entries.insert_or_assign("after", AccountIndexEntry{1'001, true});
  entries.insert_or_assign("dead", AccountIndexEntry{5'000, false});

  ASSERT_TRUE(ledger_->run_optimization_cycle(slot));
  std::vector<std::string> left;
  Cursor c = store_->cursor(cf(APPENDVEC_OFFSETS_CF));
  for (c.seek_to_first(); c.valid(); c.next()) left.emplace_back(c.key_text());
  EXPECT_EQ(left, (std::vector<std::string>{"slot", "slot_", "slot_1000_x", "slot_abc_x"}));
  EXPECT_EQ(ledger_->gc_state->total.load(), 300u);
  EXPECT_EQ(ledger_->gc_state->last_slot.load(), slot);
  EXPECT_FALSE(ledger_->gc_state->running.load());
  EXPECT_TRUE(entries.contains("after"));
  EXPECT_FALSE(entries.contains("at-cutoff"));
  EXPECT_FALSE(entries.contains("dead"));
}

TEST_F(DaridArozerTest, DeltasApplyToTheStoredRecord) {
  const u128 near_max = kU128Max - 3;
  put_account("three", {3, std::nullopt});
  put_account("big", {near_max, std::nullopt});
  put_account("kept", {1, Bytes{9, 9}});
  put_account("emptied", {1, Bytes{9, 9}});
  stage("k1", "new", 7);
  stage("k2", "new-data", 7, Bytes{1, 2});
  stage("k3", "three", -10);
  stage("k4", "big", 10);
  stage("k5", "kept", 1);
  stage("k6", "emptied", 0, Bytes{});
  auto n = ledger_->flush_pending_deltas_now();
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(account("new"), (AccountData{7, std::nullopt}));
  EXPECT_EQ(account("new-data"), (AccountData{7, Bytes{1, 2}}));
  EXPECT_EQ(account("three"), (AccountData{0, std::nullopt}));
  EXPECT_EQ(account("big"), (AccountData{kU128Max, std::nullopt}));
  EXPECT_EQ(account("kept"), (AccountData{2, Bytes{9, 9}}));
  EXPECT_EQ(account("emptied"), (AccountData{1, Bytes{}}));
  EXPECT_EQ(ledger_->delta_batcher->pending_count(), 0u);
  EXPECT_EQ(ledger_->delta_batcher->batches_flushed.load(), 1u);
  EXPECT_EQ(*ledger_->flush_pending_deltas_now(), 0u);  // nothing pending
}

TEST_F(DaridArozerTest, TwoDeltasOfOneAccountInOneChunkBothCount) {
  put_account("a", {100, std::nullopt});
  stage("a#1", "a", 5);
  stage("a#2", "a", -30);
  ASSERT_TRUE(ledger_->flush_pending_deltas_now());
  EXPECT_EQ(account("a")->balance, u128{75});
}

TEST_F(DaridArozerTest, ManyDeltasGoInBatchesOfFiveThousand) {
  for (int i = 0; i < 5'001; ++i) stage("k" + std::to_string(i), "acct" + std::to_string(i), 1);
  auto n = ledger_->flush_pending_deltas_now();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5'001u);
  EXPECT_EQ(ledger_->delta_batcher->batches_flushed.load(), 2u);
  EXPECT_EQ(account("acct5000")->balance, u128{1});
}

// An undecodable stored record stops the flush without being overwritten; what an earlier
// chunk wrote is not applied again by the next flush.
TEST_F(DaridArozerTest, FailedFlushNeitherOverwritesNorAppliesTwice) {
  ASSERT_TRUE(store_->put(cf(ACCOUNTS_CF), "bad", "xx"));
  for (int i = 0; i < 5'001; ++i) stage("k" + std::to_string(i), "acct" + std::to_string(i), 1);
  stage("bad", "bad", 1);
  auto failed = ledger_->flush_pending_deltas_now();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), blockchain::BlockchainErrorKind::Serialization);
  EXPECT_EQ(*store_->get(cf(ACCOUNTS_CF), "bad"), Bytes({'x', 'x'}));
  EXPECT_FALSE(ledger_->run_optimization_cycle(100));  // the cycle reports it too
  EXPECT_EQ(ledger_->last_opt.load(), 0u);

  ASSERT_TRUE(store_->del(cf(ACCOUNTS_CF), "bad"));
  ASSERT_TRUE(ledger_->flush_pending_deltas_now());
  for (int i = 0; i < 5'001; ++i) ASSERT_EQ(account("acct" + std::to_string(i))->balance, u128{1}) << i;
  EXPECT_EQ(account("bad")->balance, u128{1});
}

TEST_F(DaridArozerTest, OverlappingCyclesApplyEachDeltaOnce) {
  stage("x", "x", 1);
  std::thread periodic([&] { EXPECT_TRUE(ledger_->run_optimization_cycle(100)); });
  EXPECT_TRUE(run(try_ledger_optimization_cycle(ledger_, 200)));
  periodic.join();
  EXPECT_EQ(account("x")->balance, u128{1});
}

TEST_F(DaridArozerTest, GuardedCycleRunsOnlyWhenNoneRuns) {
  OPTIMIZATION_RUNNING.store(true);
  EXPECT_TRUE(run(try_ledger_optimization_cycle(ledger_, 100)));
  EXPECT_EQ(ledger_->optimization_cycles.load(), 0u);
  EXPECT_TRUE(OPTIMIZATION_RUNNING.load());  // left for its holder

  OPTIMIZATION_RUNNING.store(false);
  ASSERT_TRUE(store_->put(cf(ACCOUNTS_CF), "bad", "xx"));
  stage("bad", "bad", 1);
  EXPECT_FALSE(run(try_ledger_optimization_cycle(ledger_, 100)));
  EXPECT_FALSE(OPTIMIZATION_RUNNING.load());  // cleared on failure too
}

TEST_F(DaridArozerTest, BlockStoreWritesBothKeysAndReadsBack) {
  ASSERT_TRUE(run(ledger_->store_ledger_block(make_block(5, "h5", 50))));
  const Bytes key5{0, 0, 0, 0, 0, 0, 0, 5};
  auto by_index = *store_->get(cf(BLOCKS_CF), key5);
  ASSERT_TRUE(by_index);
  EXPECT_EQ(*store_->get(cf(BLOCKS_CF), LATEST_BLOCK_KEY), by_index);
  EXPECT_EQ(*run(ledger_->get_ledger_block(5)), make_block(5, "h5", 50));
  EXPECT_EQ(ledger_->blocks_stored.load(), 1u);

  ASSERT_TRUE(run(ledger_->store_ledger_block(make_block(7, "h7", 70))));
  ASSERT_TRUE(run(ledger_->store_ledger_block(make_block(3, "h3", 30))));
  EXPECT_EQ(ledger_->latest_block_slot(), 30u);

  auto missing = run(ledger_->get_ledger_block(42));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Database error: Block 42 not found");
  ASSERT_TRUE(store_->put(cf(BLOCKS_CF), be8(43), "junk"));
  EXPECT_EQ(run(ledger_->get_ledger_block(43)).error().kind(), blockchain::BlockchainErrorKind::Serialization);
}

TEST_F(DaridArozerTest, OlderStoredFormsReadBack) {
  Block v4 = make_block(1, "v4", 10);
  Block v1 = make_block(2, "v1", 11);
  blockchain::BlockV1 old{v1.index, v1.previous_hash, v1.timestamp, {},    v1.tx_root,  v1.hash,
                          v1.difficulty, v1.poh,      v1.signature, v1.slot, v1.parent_hash, v1.state_root,
                          v1.leader_pubkey, v1.validator, v1.tick_count, {}, {}, false};
  ASSERT_TRUE(store_->put(cf(BLOCKS_CF), be8(1), *blockchain::encode_compact_stored_block(v4)));
  ASSERT_TRUE(store_->put(cf(BLOCKS_CF), be8(2), *codec::compact_encode(old)));
  EXPECT_EQ(run(ledger_->get_ledger_block(1))->hash, "v4");
  EXPECT_EQ(*run(ledger_->get_ledger_block(2)), v1);
  auto range = run(ledger_->get_ledger_blocks_in_slot_range(0, 100, 10));
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[1], v1);
}

TEST_F(DaridArozerTest, SlotRangeWalk) {
  for (std::uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(store_->put(cf(BLOCKS_CF), be8(i), testing::encode(make_block(i, "h" + std::to_string(i), 9 + i))));
  }
  Block stub = make_block(4, "stub", 11);
  stub.is_snapshot_stub = true;
  ASSERT_TRUE(store_->put(cf(BLOCKS_CF), be8(0), testing::encode(stub)));
  auto slots = [&](std::uint64_t from, std::uint64_t to, std::size_t limit) {
    std::vector<std::uint64_t> out;
    for (const Block& b : run(ledger_->get_ledger_blocks_in_slot_range(from, to, limit))) out.push_back(b.slot);
    return out;
  };
  EXPECT_EQ(slots(11, 12, 10), std::vector<std::uint64_t>{11});
  EXPECT_EQ(slots(0, 100, 0), std::vector<std::uint64_t>{});
  EXPECT_EQ(slots(0, 100, 2), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(slots(10, 13, 10), (std::vector<std::uint64_t>{10, 11, 12}));
}

TEST_F(DaridArozerTest, FailingCycleStopsTheStoreUntilItSucceeds) {
  ASSERT_TRUE(store_->put(cf(ACCOUNTS_CF), "bad", "xx"));
  stage("bad", "bad", 1);
  EXPECT_FALSE(run(ledger_->store_ledger_block(make_block(9, "h9", 100))));
  EXPECT_FALSE(*store_->get(cf(BLOCKS_CF), be8(9)));
  ASSERT_TRUE(store_->del(cf(ACCOUNTS_CF), "bad"));
  EXPECT_TRUE(run(ledger_->store_ledger_block(make_block(9, "h9", 100))));
  EXPECT_TRUE(*store_->get(cf(BLOCKS_CF), be8(9)));
  EXPECT_EQ(ledger_->blocks_stored.load(), 2u);
}

TEST_F(DaridArozerTest, MaintenanceTaskRunsForTheLatestBlockSlotEveryTenSeconds) {
  boost::asio::io_context ctx(1);
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  runtime::TaskGroup group(ctx.get_executor(), 4);
  ASSERT_TRUE(ledger_->write_ledger_block(make_block(1, "h1", 500)));
  auto wait_cycles = [&](std::uint64_t n) -> runtime::Task<void> {
    while (ledger_->optimization_cycles.load() < n || clock->pending() == 0) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  };
  ASSERT_TRUE(group.try_spawn(background_optimization_loop(ledger_)));
  runtime::run_to_completion(ctx, wait_cycles(1));
  EXPECT_EQ(ledger_->last_opt.load(), 500u);

  ASSERT_TRUE(ledger_->write_ledger_block(make_block(2, "h2", 900)));
  runtime::run_to_completion(ctx, clock->advance(kOptimizationPeriod));
  runtime::run_to_completion(ctx, wait_cycles(2));
  EXPECT_EQ(ledger_->last_opt.load(), 900u);
  runtime::run_to_completion(ctx, group.stop());
}

TEST(Checkpoints, PruningKeepsTheNewestFive) {
  TempDir dir;
  for (int slot : {1, 2, 3, 4, 5, 6, 7}) fs::create_directories(dir.path() / ("epoch_" + std::to_string(slot) + "_20240101000000"));
  fs::create_directories(dir.path() / "other");
  EXPECT_EQ(prune_checkpoints(dir.path().string(), "epoch_", 5), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "epoch_1_20240101000000"));
  EXPECT_FALSE(fs::exists(dir.path() / "epoch_2_20240101000000"));
  EXPECT_TRUE(fs::exists(dir.path() / "epoch_3_20240101000000"));
  EXPECT_TRUE(fs::exists(dir.path() / "other"));
}

}  // namespace
}  // namespace velta::storage
