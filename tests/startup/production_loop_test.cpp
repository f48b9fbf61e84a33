#include "startup/production/production_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "metrics/metrics.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "startup/production/production_rules.hpp"
#include "storage/proposed_blocks.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_manager.hpp"
#include "sync/slot_state_file.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "sync/sync_status.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::startup::production {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

// The loop on a private io_context with a paused test clock, a slot manager at slot 100 that
// advances one slot per tick call, and a step that records the slots it is given.
struct LoopWorld {
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedEnv env;
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(1'800'000'000))};
  util::ScopedWallClock scoped{wall};
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  std::unique_ptr<runtime::TaskGroup> tasks;
  ProductionDeps deps;
  std::vector<std::uint64_t> slots;
  std::function<runtime::Task<void>(std::uint64_t)> on_step = [](std::uint64_t) -> runtime::Task<void> { co_return; };

  explicit LoopWorld(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars = {})
      : env(vars) {
    runtime::use_test_clock(ctx, clock);
    env.set("GENESIS_TIME_UNIX", "1700000000");
    env.set("SLOT_MS", std::nullopt);
    sync::init_wall_clock_slot(0, 400);
    EXPECT_TRUE(sync::write_slot_file(sync::slot_state_path(), 100));
    deps.node_id = "me";
    deps.slot_manager = std::make_shared<sync::SlotManager>(sync::slot_state_path(), 1);
    tasks = std::make_unique<runtime::TaskGroup>(ctx.get_executor(), 4);
  }
  ~LoopWorld() {
    tasks->cancel_all();
    ctx.poll();
  }
  void advance_slots(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) deps.slot_manager->on_poh_tick();
  }
  void start() {
    PerSlotStep step = [this](std::uint64_t slot, bool&) -> runtime::Task<Result<void, std::string>> {
      slots.push_back(slot);
      co_await on_step(slot);
      co_return Result<void, std::string>{};
    };
    EXPECT_TRUE(tasks->try_spawn(run_production_loop(deps, std::move(step))));
    ctx.poll();
    advance(0ms);  // the zero grace
  }
  // Moves the clock in 50 ms steps, letting the work each step wakes run before the next.
  void advance(runtime::Duration by) {
    for (runtime::Duration done{}; done < by;) {
      const runtime::Duration step = std::min<runtime::Duration>(50ms, by - done);
      runtime::run_to_completion(ctx, clock->advance(step));
      ctx.poll();
      done += step;
    }
    if (by == runtime::Duration{}) runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }
};

TEST(ProductionTask, StartupGraceReadsAnUnsignedSetting) {
  const std::pair<const char*, std::chrono::seconds> cases[] = {{"+5", 5s}, {"-5", 15s}, {"abc", 15s}};
  for (auto [value, grace] : cases) {
    LoopWorld w{{"STARTUP_GRACE_SECS", value}, {"GOSSIP_WAIT_SECS", "0"}};
    CapturedLog log;
    w.start();
    w.advance(grace - 100ms);
    EXPECT_FALSE(log.contains("DELAY COMPLETE")) << value;
    w.advance(100ms);
    EXPECT_TRUE(log.contains("BLOCK PRODUCTION TASK: DELAY COMPLETE! Starting ticker...")) << value;
    EXPECT_TRUE(log.contains("[FIX-11b] GOSSIP_WAIT_SECS=0, skipping gossip readiness gate.")) << value;
    EXPECT_EQ(w.slots, std::vector<std::uint64_t>{100}) << value;
  }
}

TEST(ProductionTask, ReadinessWaitEndsOnAForeignBlockOrAtTheDeadline) {
  {
    LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "3"}};
    CapturedLog log;
    w.start();
    w.advance(2900ms);
    EXPECT_TRUE(w.slots.empty());
    w.advance(100ms);
    EXPECT_TRUE(log.contains("[FIX-11b] Gossip readiness timeout after 3s — proceeding as bootstrap node"));
    EXPECT_EQ(w.slots.size(), 1u);
  }
  {
    LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "30"}};
    blockchain::Block foreign;
    foreign.leader_pubkey = "someone-else";
    runtime::run_to_completion(w.ctx, [&]() -> runtime::Task<void> {
      auto guard = co_await storage::PROPOSED_BLOCKS().write();
      (*guard)[7].push_back(foreign);
    }());
    CapturedLog log;
    w.start();
    EXPECT_TRUE(log.contains("[FIX-11b] Gossip block received! Channel active, starting production."));
    EXPECT_EQ(w.slots.size(), 1u);
    runtime::run_to_completion(w.ctx, [&]() -> runtime::Task<void> {
      auto guard = co_await storage::PROPOSED_BLOCKS().write();
      guard->clear();
    }());
  }
}

TEST(ProductionTask, ReadinessWaitCountsLiveValidatorPeersWithinTheSlotRange) {
  for (auto [peer_slot, leaves] : {std::pair<std::uint64_t, bool>{3000, true}, {3001, false}}) {
    LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "2"}};
    w.advance_slots(900);  // local slot 1,000
    w.deps.validator_set = std::make_shared<runtime::RwLock<genesis::ValidatorSet>>();
    genesis::ValidatorInfo v;
    v.public_key[0] = 9;
    runtime::run_to_completion(w.ctx, [&]() -> runtime::Task<void> {
      auto set = co_await w.deps.validator_set->write();
      set->validators.push_back(v);
    }());
    const std::string key = util::base58_encode(v.public_key);
    w.deps.peer_snapshot = [key] { return std::optional(std::vector<PeerRecord>{{"peer-a", key, true}}); };
    metrics::metric_cells().peer_highest_slot.store(peer_slot);
    metrics::metric_cells().peer_finalized_slot.store(0);
    CapturedLog log;
    w.start();
    EXPECT_EQ(log.contains("[FIX-11b] 1 validator peer(s) connected + canonical slot/finality synced - starting production."),
              leaves)
        << peer_slot;
    EXPECT_EQ(log.contains("[CANONICAL-GATE] Local slot=1000 behind observed peer slot=3001"), !leaves) << peer_slot;
    metrics::metric_cells().peer_highest_slot.store(0);
  }
}

TEST(ProductionTask, CountsEachLiveValidatorIdentityOnceAndNeverItself) {
  const std::set<std::string> keys = {"K1", "K2", "ME"};
  const std::vector<PeerRecord> peers = {
      {"a", "K1", true}, {"b", "K1", true}, {"c", "K2", false}, {"d", "X", true}, {"me", "ME", true}, {"e", "ME", true}};
  const auto count = count_live_validator_peers(peers, keys, "ME");
  EXPECT_EQ(count.unique, 1u);
  EXPECT_EQ(count.raw, 2u);
  // A record keyed by a validator's id counts as that validator, whatever key it recorded.
  const std::vector<PeerRecord> keyed = {{"K2", "", true}, {"K1", "X", true}, {"ME", "", true}};
  const auto by_id = count_live_validator_peers(keyed, keys, "ME");
  EXPECT_EQ(by_id.unique, 2u);
  EXPECT_EQ(by_id.raw, 2u);
}

TEST(ProductionTask, SlotChoiceJumpsFarGapsAndCatchesUpNearOnes) {
  {
    LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "0"}};
    w.on_step = [&](std::uint64_t slot) -> runtime::Task<void> {
      if (slot == 100) w.advance_slots(40);
      co_return;
    };
    w.start();
    EXPECT_EQ(w.slots, (std::vector<std::uint64_t>{100, 140}));
  }
  {
    LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "0"}};
    w.on_step = [&](std::uint64_t slot) -> runtime::Task<void> {
      if (slot == 100) w.advance_slots(20);
      co_return;
    };
    w.start();  // no clock advance: the catch-up waits for no tick
    ASSERT_EQ(w.slots.size(), 21u);
    for (std::uint64_t i = 0; i <= 20; ++i) EXPECT_EQ(w.slots[i], 100 + i);
  }
}

TEST(ProductionTask, AStalledManagerRepeatsTheSlotWithOneHeartbeatPerTick) {
  LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "0"}};
  auto& cells = metrics::metric_cells();
  const std::uint64_t before = cells.prod_loop_iterations_total.load();
  w.start();
  w.advance(1200ms);
  EXPECT_EQ(w.slots, (std::vector<std::uint64_t>{100, 100, 100, 100}));
  EXPECT_EQ(cells.prod_loop_iterations_total.load() - before, 4u);
  EXPECT_EQ(cells.prod_last_slot.load(), 100u);
  EXPECT_EQ(cells.prod_last_timestamp.load(), 1'800'000'000u);
}

TEST(ProductionTask, AStepOverTenSecondsIsCutOffAndCounted) {
  LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "0"}};
  auto& cells = metrics::metric_cells();
  const std::uint64_t failed = cells.prod_blocks_failed_total.load();
  const std::uint64_t missed = cells.missed_slots_total.load();
  bool slept = false;
  w.on_step = [&slept](std::uint64_t) -> runtime::Task<void> {
    if (!std::exchange(slept, true)) co_await runtime::sleep(11s);
  };
  CapturedLog log;
  w.start();
  w.advance(10s);
  EXPECT_TRUE(log.has("[BLOCK PRODUCTION TIMEOUT] Block production for slot 100 exceeded 10 seconds! Skipping to next slot.",
                      util::log::Level::error));
  EXPECT_EQ(cells.prod_blocks_failed_total.load() - failed, 1u);
  EXPECT_EQ(cells.missed_slots_total.load() - missed, 1u);
  EXPECT_EQ(current_skip_reason(), ProductionSkipReason::production_timeout);
  w.advance_slots(1);
  w.advance(400ms);
  EXPECT_EQ(w.slots.back(), 101u);  // the loop goes on
}

TEST(ProductionTask, AThrowingStepIsContained) {
  LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "0"}};
  w.on_step = [](std::uint64_t slot) -> runtime::Task<void> {
    if (slot == 100) throw std::bad_alloc();
    co_return;
  };
  CapturedLog log;
  w.start();
  EXPECT_TRUE(log.has("[BLOCK PRODUCTION PANIC] Panic for slot 100: Any { .. }", util::log::Level::error));
  EXPECT_TRUE(log.contains("[BLOCK PRODUCTION PANIC] This indicates critical validator set or keypair issues"));
  const std::uint64_t beats = metrics::metric_cells().prod_loop_iterations_total.load();
  w.advance_slots(1);
  w.advance(400ms);
  EXPECT_EQ(w.slots.back(), 101u);
  EXPECT_GT(metrics::metric_cells().prod_loop_iterations_total.load(), beats);
}

TEST(ProductionTask, ALoneValidatorProducesInEverySlotItLeads) {
  LoopWorld w{{"STARTUP_GRACE_SECS", "0"}, {"GOSSIP_WAIT_SECS", "0"}};
  w.deps.my_key[0] = 1;
  w.deps.node_id = util::base58_encode(w.deps.my_key);
  genesis::ValidatorInfo me;
  me.public_key = w.deps.my_key;
  me.stake = 1'000'000'000;
  genesis::ValidatorSet set;
  set.validators.push_back(me);
  w.deps.validator_set = std::make_shared<runtime::RwLock<genesis::ValidatorSet>>(set);
  vornic::publish_validator_snapshot(vornic::build_validator_snapshot(set));
  sync::set_blocks_behind(0);
  std::vector<std::uint64_t> built;
  w.deps.slot_already_proposed = [&](std::uint64_t slot) { return std::count(built.begin(), built.end(), slot) > 0; };
  w.deps.create_proposed_block_and_broadcast = [&](std::uint64_t slot) -> runtime::Task<Result<blockchain::Block, std::string>> {
    built.push_back(slot);
    blockchain::Block block;
    block.slot = slot;
    co_return block;
  };
  EXPECT_TRUE(w.tasks->try_spawn(block_production_thread_body(w.deps)));
  w.ctx.poll();
  w.advance(0ms);
  for (int i = 0; i < 5; ++i) {
    w.advance_slots(1);
    w.advance(400ms);
    EXPECT_EQ(metrics::metric_cells().prod_last_slot.load(), 101u + i);
  }
  EXPECT_EQ(built, (std::vector<std::uint64_t>{100, 101, 102, 103, 104, 105}));
}

}  // namespace
}  // namespace velta::startup::production
