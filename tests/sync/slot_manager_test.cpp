#include "sync/slot_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "metrics/metrics.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "storage/chain_stand_ins.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_state_file.hpp"
#include "sync/sync_status.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"

namespace velta::sync {
namespace {

using test_support::CapturedLog;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

constexpr std::uint64_t kManagerGenesisS = 1'700'000'000;
constexpr std::uint64_t kSlotMs = 400;

// A scratch working directory (the slot file lands in ./data/validator_default/consensus),
// the genesis time in GENESIS_TIME_UNIX, a fake wall clock standing at a given wall slot and
// fresh process-wide slot state.
struct SlotWorld {
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedEnv env{{"GENESIS_TIME_UNIX", std::to_string(kManagerGenesisS)},
                {"SLOT_MS", std::nullopt},
                {"STARTUP_SYNC", std::nullopt},
                {"SLOT_GUARD_CATCHUP_BLOCKS", std::nullopt}};
  util::FakeWallClock clock;
  util::ScopedWallClock scoped{clock};

  explicit SlotWorld(std::uint64_t wall_slot) {
    testing::reset_slot_manager_globals();
    init_wall_clock_slot(0, kSlotMs);
    startup_window_open().store(false);
    set_startup_sync_mode(std::nullopt);
    block_sync_active().store(false);
    at_wall_slot(wall_slot);
  }
  ~SlotWorld() {
    testing::reset_slot_manager_globals();
    storage::set_current_slot_source(nullptr);
    startup_window_open().store(true);
  }
  void at_wall_slot(std::uint64_t slot) {
    clock.set(util::WallClock::time_point(std::chrono::milliseconds(kManagerGenesisS * 1000 + slot * kSlotMs)));
  }
  void persist(std::uint64_t slot) { ASSERT_TRUE(write_slot_file(slot_state_path(), slot)); }
  std::shared_ptr<SlotManager> manager() { return std::make_shared<SlotManager>(slot_state_path(), kTicksPerSlot); }
};

std::uint64_t drift_rejections() { return metrics::metric_cells().slot_drift_rejections_total.load(); }

TEST(SlotManagerNew, StartsFromThePersistedSlotWithinTheDriftBound) {
  struct Case {
    std::optional<std::uint64_t> persisted;
    std::uint64_t start;
    bool clamped;
  };
  const Case cases[] = {{std::nullopt, 1000, false}, {0, 1000, false}, {1600, 1600, false}, {1601, 1000, true},
                        {7, 7, false}};
  for (const Case& c : cases) {
    SlotWorld w(1000);
    if (c.persisted) w.persist(*c.persisted);
    CapturedLog log;
    const std::uint64_t rejections = drift_rejections();
    auto m = w.manager();
    EXPECT_EQ(m->current_slot(), c.start);
    EXPECT_EQ(drift_rejections() - rejections, c.clamped ? 1u : 0u);
    EXPECT_EQ(log.contains("clamping startup slot to wall-clock slot 1000"), c.clamped);
    if (c.clamped) {
      EXPECT_EQ(read_persisted_slot(), 1000u);
    }
    EXPECT_TRUE(log.contains("[SLOT-DIAG] SlotManager initialized with slot " + std::to_string(c.start) + " from " +
                             slot_state_path() + " (wall=Some(1000))"));
  }
}

TEST(SlotManagerTick, AdvancesEverySixteenthTickUpToTheWallCap) {
  SlotWorld w(100);
  w.persist(95);
  auto m = w.manager();
  CapturedLog log;
  for (std::uint64_t slot = 96; slot <= 110; ++slot) {
    for (int i = 1; i < 16; ++i) ASSERT_FALSE(m->on_poh_tick().advanced);
    EXPECT_EQ(m->on_poh_tick(), (SlotAdvance{true, slot}));
  }
  EXPECT_TRUE(log.contains("Slot updated to 100"));
  // At wall + 10 the boundary resets the count and the slot stays; one warning per streak.
  const std::uint64_t rejections = drift_rejections();
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i < 16; ++i) m->on_poh_tick();
    EXPECT_FALSE(m->on_poh_tick().advanced);
    EXPECT_EQ(m->tick_in_slot(), 0u);
  }
  EXPECT_EQ(m->current_slot(), 110u);
  EXPECT_EQ(drift_rejections() - rejections, 1u);
  EXPECT_EQ(log.count("[CONSENSUS CLOCK] Runtime slot 110 reached local-production wall-clock cap 110 (wall=100, "
                      "production_drift_limit=10)"),
            1u);
  w.at_wall_slot(101);  // the wall clock catches up: the streak ends
  for (int i = 1; i < 16; ++i) m->on_poh_tick();
  EXPECT_EQ(m->on_poh_tick(), (SlotAdvance{true, 111}));
  for (int i = 1; i <= 16; ++i) m->on_poh_tick();
  EXPECT_EQ(log.count("reached local-production wall-clock cap"), 2u);
}

TEST(SlotManagerTick, NeverAdvancesBeforeGenesis) {
  SlotWorld w(0);
  auto m = w.manager();
  init_wall_clock_slot(kManagerGenesisS + 60, kSlotMs);
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(m->on_poh_tick().advanced);
  EXPECT_EQ(m->tick_in_slot(), 0u);
  EXPECT_EQ(m->current_slot(), 0u);
  init_wall_clock_slot(0, kSlotMs);
}

TEST(SlotManagerTick, ConcurrentTickersAdvanceExactlyOneSlotPerSixteenTicks) {
  SlotWorld w(10'000'000);
  w.persist(1);
  auto m = w.manager();
  util::log::reinit_logging_for_testing(
      util::log::OutputOptions{util::log::LogFilter::from_value("off"), false, [](const util::log::Record&) {}});
  constexpr int kThreads = 8;
  constexpr int kTicksEach = 16 * 1000 + 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTicksEach; ++i) m->on_poh_tick();
    });
  }
  for (auto& t : threads) t.join();
  const std::uint64_t ticks = std::uint64_t{kThreads} * kTicksEach;
  EXPECT_EQ(m->current_slot(), 1 + ticks / 16);
  EXPECT_EQ(m->tick_in_slot(), ticks % 16);
}

// current = 100, wall = 1,000,000: the production cap lies far above both.
TEST(SyncToSlot, GuardsJumpsAndTheWallCap) {
  struct Case {
    const char* name;
    bool window;
    std::optional<std::string> startup_sync;
    std::uint64_t wall, target;
    bool moved;
  };
  const Case cases[] = {
      {"lower", true, std::nullopt, 1'000'000, 50, false},
      {"equal", true, std::nullopt, 1'000'000, 100, false},
      {"normal", false, std::nullopt, 1'000'000, 101, true},
      {"strict jump limit", false, std::nullopt, 1'000'000, 100 + 10'000, true},
      {"strict jump over", false, std::nullopt, 1'000'000, 100 + 10'001, false},
      {"window jump", true, std::nullopt, 1'000'000, 100 + 10'001, true},
      {"relaxed limit", false, "true", 1'000'000, 100 + 500'000, true},
      {"relaxed over", true, std::nullopt, 1'000'000, 100 + 500'001, false},
      {"above cap strict", false, std::nullopt, 1'000, 1'011, false},
      {"at cap strict", false, std::nullopt, 1'000, 1'010, true},
      {"above cap in window", true, std::nullopt, 1'000, 5'000, true},
      {"above cap startup sync", false, "recovery", 1'000, 5'000, true},
  };
  for (const Case& c : cases) {
    SlotWorld w(c.wall);
    w.persist(100);
    auto m = w.manager();
    startup_window_open().store(c.window);
    set_startup_sync_mode(c.startup_sync);
    EXPECT_EQ(m->sync_to_slot(c.target), c.moved) << c.name;
    EXPECT_EQ(m->current_slot(), c.moved ? c.target : 100) << c.name;
  }
}

TEST(SyncToSlot, LogsFutureRejectionsOncePerStreakAndCountsEach) {
  SlotWorld w(1'000);
  w.persist(100);
  auto m = w.manager();
  CapturedLog log;
  const std::uint64_t rejections = drift_rejections();
  EXPECT_FALSE(m->sync_to_slot(2'000));
  EXPECT_FALSE(m->sync_to_slot(2'001));
  EXPECT_EQ(drift_rejections() - rejections, 2u);
  EXPECT_EQ(log.count("🚨 [SLOT GUARD] Rejecting future network slot sync: current=100 network=2000 wall=1000 "
                      "max_allowed=1010 drift_limit=10"),
            1u);
  EXPECT_EQ(log.count("Rejecting future network slot sync"), 1u);
  EXPECT_TRUE(m->sync_to_slot(500));  // a passing check ends the streak
  EXPECT_FALSE(m->sync_to_slot(2'002));
  EXPECT_EQ(log.count("Rejecting future network slot sync"), 2u);
  EXPECT_TRUE(log.contains("✅ [SLOT-DIAG] sync_to_slot 100 -> 500 on " + slot_state_path() +
                           " (network consensus, wall=Some(1000))"));
}

TEST(SlotGuardAccepts, RaisesAndPersistsOnlyAHigherSlot) {
  SlotWorld w(1'000);
  w.persist(100);
  auto m = w.manager();
  std::filesystem::remove(slot_state_path());
  EXPECT_FALSE(m->slot_guard_accepts(100, "test"));
  EXPECT_FALSE(std::filesystem::exists(slot_state_path()));
  CapturedLog log;
  EXPECT_TRUE(m->slot_guard_accepts(250, "test"));
  EXPECT_EQ(m->current_slot(), 250u);
  EXPECT_EQ(read_persisted_slot(), 250u);
  EXPECT_TRUE(log.contains("[SLOT-DIAG][CONSENSUS CLOCK] Seeded PoH slot from trusted local ledger tip: 100 -> 250 on " +
                           slot_state_path() + " (test) wall=Some(1000)"));
}

TEST(GlobalSlotManager, FirstWinsAndFeedsStorageAndTheStartupSeeds) {
  SlotWorld w(1'000);
  w.persist(100);
  EXPECT_FALSE(seed_slot_from_ledger_tip(200, "startup-ledger-tip"));  // no manager yet
  auto first = w.manager();
  set_global_slot_manager(first);
  CapturedLog log;
  set_global_slot_manager(w.manager());
  EXPECT_EQ(global_slot_manager(), first);
  EXPECT_TRUE(log.contains("SlotManager was already set — ignoring duplicate initialization"));
  EXPECT_EQ(storage::current_slot(), 100u);

  startup_window_open().store(true);
  EXPECT_FALSE(seed_slot_from_ledger_tip(0, "startup-ledger-tip"));
  EXPECT_TRUE(seed_slot_from_ledger_tip(200, "startup-ledger-tip"));
  EXPECT_TRUE(seed_startup_slot(300));
  EXPECT_TRUE(log.contains("🌱 [STARTUP SEED] Slot seeded from 200 to 300 (network consensus)"));
  EXPECT_EQ(storage::current_slot(), 300u);
  startup_window_open().store(false);
  EXPECT_FALSE(seed_startup_slot(400));
  EXPECT_FALSE(seed_slot_from_ledger_tip(400, "startup-ledger-tip"));
  EXPECT_EQ(first->current_slot(), 300u);
}

TEST(SlotFileWriter, WritesAtOnceAndThenEveryTenSeconds) {
  SlotWorld w(1'000);
  w.persist(100);
  auto m = w.manager();
  std::filesystem::remove(slot_state_path());
  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  runtime::test::spawn(ctx, [&] { return persist_slot_task(m); });
  auto file_holds = [&](std::uint64_t slot) -> runtime::Task<void> {
    while (read_persisted_slot() != slot || clock->pending() < 1) co_await runtime::test::yield_now();
  };
  runtime::run_to_completion(ctx, file_holds(100));
  startup_window_open().store(true);
  ASSERT_TRUE(m->sync_to_slot(150));
  runtime::run_to_completion(ctx, clock->advance(std::chrono::seconds(9)));
  EXPECT_EQ(read_persisted_slot(), 100u);
  runtime::run_to_completion(ctx, clock->advance(std::chrono::seconds(1)));
  runtime::run_to_completion(ctx, file_holds(150));
}

}  // namespace
}  // namespace velta::sync
