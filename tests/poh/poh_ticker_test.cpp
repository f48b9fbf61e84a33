#include "poh/poh_ticker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "blockchain/state/recent_hashes.hpp"
#include "poh/poh_service.hpp"
#include "poh/poh_store.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_manager.hpp"
#include "sync/slot_state_file.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"

namespace velta::poh {
namespace {

using test_support::CapturedLog;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

// A private io_context on a paused test clock, a scratch PoH handle and a slot manager at
// slot 5 with the wall clock far ahead (no cap), in a scratch working directory.
struct TickerWorld {
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedEnv env{{"GENESIS_TIME_UNIX", "1700000000"}, {"SLOT_MS", std::nullopt}, {"POH_DEBUG_TICKS", std::nullopt}};
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(1'800'000'000))};
  util::ScopedWallClock scoped{wall};
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  std::shared_ptr<PohService> service;

  TickerWorld() {
    runtime::use_test_clock(ctx, clock);
    sync::init_wall_clock_slot(0, 400);
    EXPECT_TRUE(sync::write_slot_file(sync::slot_state_path(), 5));
    auto opened = open_scratch_poh_store();
    EXPECT_TRUE(opened);
    service = *opened;
  }
  std::shared_ptr<sync::SlotManager> manager(std::uint64_t ticks_per_slot) {
    return std::make_shared<sync::SlotManager>(sync::slot_state_path(), ticks_per_slot);
  }
  void send_ticks(int n) {
    for (int i = 0; i < n; ++i) service->tick_sender().send(PohTick{});
  }
};

TEST(PohTickHandler, SendsASlotTickAndRecordsTheSlotHashPerNewSlot) {
  TickerWorld w;
  auto manager = w.manager(16);
  auto slot_ticks = std::make_shared<vornic::SlotTickChannel>(vornic::kSlotTickChannelCapacity);
  CapturedLog log;
  runtime::test::spawn(w.ctx, [&] { return handle_poh_tick(w.service, manager, slot_ticks); });
  w.ctx.poll();
  w.send_ticks(15);
  w.ctx.poll();
  EXPECT_FALSE(slot_ticks->try_recv());
  w.send_ticks(1);
  w.ctx.poll();
  auto tick = slot_ticks->try_recv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->slot, 6u);
  EXPECT_TRUE(log.contains("Advanced to slot 6"));
  EXPECT_TRUE(log.contains("PoH: Successfully sent SlotTick(6)"));
  const Hash32 expected = derive_slot_hash(current_poh_hash(*w.service), 6);
  EXPECT_EQ(POH_SLOT_HASHES().entries().back(), (PohSlotHash{expected, 6}));
  const auto recent = blockchain::RECENT_HASHES().entries();
  EXPECT_NE(std::find(recent.begin(), recent.end(), blockchain::RecentHash{expected, 6}), recent.end());

  slot_ticks->close();  // the BFT side is gone: the slot still advances
  w.send_ticks(16);
  w.ctx.poll();
  EXPECT_EQ(manager->current_slot(), 7u);
  EXPECT_TRUE(log.contains("PoH: Failed to send SlotTick(7) to consensus: channel closed - CONTINUING ANYWAY"));
}

TEST(PohTickHandler, ReportsTicksLostWhileItWasBlocked) {
  TickerWorld w;
  auto manager = w.manager(1);
  auto slot_ticks = std::make_shared<vornic::SlotTickChannel>(1);
  ASSERT_TRUE(slot_ticks->try_send(vornic::SlotTick{0}));  // full: the next send waits
  CapturedLog log;
  runtime::test::spawn(w.ctx, [&] { return handle_poh_tick(w.service, manager, slot_ticks); });
  w.ctx.poll();
  w.send_ticks(1);
  w.ctx.poll();  // slot 6, waiting to send its SlotTick
  w.send_ticks(1030);
  ASSERT_TRUE(slot_ticks->try_recv());
  w.ctx.poll();
  EXPECT_EQ(log.count("Missed 6 PoH tick(s) – continuing"), 1u);
}

TEST(PohTickProducer, StopsAfterMoreThanAHundredFailedBroadcasts) {
  TickerWorld w;
  CapturedLog log;
  bool ended = false;
  runtime::test::spawn(w.ctx, [&]() -> runtime::Task<void> {
    co_await poh_tick_producer(w.service);
    ended = true;
  });
  runtime::run_to_completion(w.ctx, w.clock->advance(std::chrono::seconds(30)));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.contains("PoH tick producer starting (25ms interval)"));
  EXPECT_EQ(log.count("PoH producer: Failed to broadcast tick #0: channel closed (consecutive errors: "), 101u);
  EXPECT_TRUE(log.contains("(consecutive errors: 101)"));
  EXPECT_TRUE(log.has("PoH producer: Too many consecutive errors (101), stopping producer", util::log::Level::error));
  EXPECT_TRUE(log.contains("PoH tick producer STOPPED after 0 ticks - THIS SHOULD NEVER HAPPEN!"));
}

TEST(PohTickProducer, IntervalIsASixteenthOfTheSlotAtLeastOneMs) {
  EXPECT_EQ(poh_tick_interval_ms(400), 25u);
  EXPECT_EQ(poh_tick_interval_ms(50), 3u);
  EXPECT_EQ(poh_tick_interval_ms(15), 1u);
}

TEST(StartPohLoop, StartsOneHandlerPerProcess) {
  TickerWorld w;
  runtime::TaskGroup group(w.ctx.get_executor(), 4);
  testing::reset_poh_loop_guard();
  CapturedLog log;
  start_poh_loop(group, w.service, w.manager(16));
  start_poh_loop(group, w.service, w.manager(16), std::make_shared<vornic::SlotTickChannel>(1));
  EXPECT_EQ(group.size(), 1u);
  EXPECT_TRUE(log.contains("PoH loop started (singleton guard active)"));
  EXPECT_TRUE(log.has("CRITICAL: Attempted to start a second PoH loop! Ignoring to prevent fork.", util::log::Level::error));
  group.cancel_all();
  w.ctx.poll();
}

TEST(PohWatchdog, ReportsHealthyStalledAndResumedChecks) {
  TickerWorld w;
  auto manager = w.manager(16);  // slot 5
  CapturedLog log;
  runtime::test::spawn(w.ctx, [&] { return poh_watchdog(manager); });
  auto check_after = [&](std::uint64_t raise_to, int checks) -> runtime::Task<void> {
    while (w.clock->pending() < 1) co_await runtime::test::yield_now();
    if (raise_to != 0) manager->slot_guard_accepts(raise_to, "test");
    co_await w.clock->advance(std::chrono::seconds(10) * checks);
  };
  runtime::run_to_completion(w.ctx, check_after(30, 1));
  EXPECT_TRUE(log.contains("POH WATCHDOG: Healthy - 25 slots in 10.0s (2.50 slots/sec)"));
  runtime::run_to_completion(w.ctx, check_after(0, 6));
  EXPECT_EQ(log.count("POH WATCHDOG: Slot STALLED at 30 for 10 seconds (stall count: "), 6u);
  EXPECT_EQ(log.count("POH WATCHDOG: CRITICAL - Slots frozen for 6 checks! System needs restart or intervention."), 1u);
  log.clear();
  runtime::run_to_completion(w.ctx, check_after(31, 1));
  const auto lines = log.messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"POH WATCHDOG: Slot advancement resumed (was stalled for 6 checks)",
                                      "POH WATCHDOG: Healthy - 1 slots in 10.0s (0.10 slots/sec)"}));
}

TEST(PohSlotHash, IsTheKeyedHashOfTheSlotUnderTheCurrentHash) {
  EXPECT_EQ(util::hex_encode(derive_slot_hash(Hash32{}, 1)),
            "8d812f62b140c916230979d67796a6e7374fe78e49e441a8ed34f1b148430c07");
}

TEST(PohSlotHashWindow, KeepsTwoThousandFortyEightSlotsAndAtMost4096Entries) {
  PohSlotHashWindow window;
  const std::uint64_t s = 10'000;
  window.record(Hash32{}, s - 2049, [] {});
  window.record(Hash32{}, s - 2048, [] {});
  bool also = false;
  window.record(Hash32{}, s, [&] { also = true; });
  EXPECT_TRUE(also);
  EXPECT_EQ(window.entries(), (std::vector<PohSlotHash>{{Hash32{}, s - 2048}, {Hash32{}, s}}));
  for (int i = 0; i < 5000; ++i) window.record(Hash32{}, s, [] {});
  EXPECT_EQ(window.entries().size(), kPohSlotHashCapacity);
}

}  // namespace
}  // namespace velta::poh
