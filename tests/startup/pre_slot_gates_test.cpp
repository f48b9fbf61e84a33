#include "startup/production/pre_slot_gates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "blockchain/state/state_flags.hpp"
#include "metrics/metrics.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "startup/production/production_rules.hpp"
#include "storage/account_commit_gate.hpp"
#include "sync/slot_clock.hpp"
#include "sync/sync_lease.hpp"
#include "sync/sync_status.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/throttle.hpp"

namespace velta::startup::production {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;
constexpr std::uint64_t kGateNow = 1'800'000'000;

blockchain::Block gate_block(std::uint64_t slot) {
  blockchain::Block b;
  b.slot = slot;
  b.index = slot;
  b.hash = "hash" + std::to_string(slot);
  return b;
}

// A chain whose tip is at `tip`, a private io_context on a paused test clock, and a published
// validator snapshot of one validator so that peer observations can carry a quorum.
struct GateFixture {
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(kGateNow))};
  util::ScopedWallClock scoped{wall};
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  ProductionDeps deps;

  explicit GateFixture(std::uint64_t tip) {
    runtime::use_test_clock(ctx, clock);
    deps.chain = std::make_shared<blockchain::ChainLock>();
    if (tip != 0) (*deps.chain->try_write())->chain.push_back(gate_block(tip));
    deps.check_sync_lease = [] { return false; };
    sync::set_blocks_behind(0);
    clear_peer_observations();
    reset_stale_finality_state();
    genesis::ValidatorInfo v;
    v.public_key[0] = 1;
    v.stake = 1'000'000'000;
    genesis::ValidatorSet set;
    set.validators.push_back(v);
    vornic::publish_validator_snapshot(vornic::build_validator_snapshot(set));
  }
  ~GateFixture() {
    clear_peer_observations();
    sync::set_blocks_behind(0);
  }
  void peer_target(std::uint64_t slot) {
    PeerTipObservation tip;
    tip.slot = slot;
    tip.hash = "peer";
    tip.stake = 1'000'000'000;
    tip.observed_at = kGateNow;
    publish_peer_tip_observation(tip);
  }
  GateVerdict sync_gap(std::uint64_t used_slot) {
    std::optional<GateVerdict> out;
    runtime::test::spawn(ctx, [&]() -> runtime::Task<void> { out = co_await sync_gap_gates(deps, used_slot); });
    for (int i = 0; i < 100 && !out; ++i) {
      ctx.poll();
      if (!out) runtime::run_to_completion(ctx, clock->advance(50ms));
    }
    EXPECT_TRUE(out);
    return out.value_or(GateVerdict::pass);
  }
};

TEST(PreSlotGates, GenesisWaitLogsOncePerThirtySecondsWithTheSuppressedCount) {
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(kGateNow))};
  util::ScopedWallClock scoped{wall};
  auto mono = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(5));
  util::throttle_registry().set_clock([mono] { return *mono; });
  sync::init_wall_clock_slot(kGateNow + 3600, 400);
  CapturedLog log;
  EXPECT_EQ(genesis_gate(), GateVerdict::skip);
  EXPECT_EQ(genesis_gate(), GateVerdict::skip);
  *mono += 29s;
  EXPECT_EQ(genesis_gate(), GateVerdict::skip);
  EXPECT_EQ(log.count("[GENESIS WAIT] Block production held until canonical genesis time"), 1u);
  *mono += 1s;
  genesis_gate();
  EXPECT_TRUE(log.contains("[GENESIS WAIT] Block production held until canonical genesis time (suppressed 2)"));
  sync::init_wall_clock_slot(0, 400);
  EXPECT_EQ(genesis_gate(), GateVerdict::pass);
  util::throttle_registry().set_clock({});
}

TEST(PreSlotGates, EligibilityGateSkipsWithItsReasonAndWarnsEveryTwentyFifth) {
  storage::exchange_account_state_untrusted(true);
  auto& cells = metrics::metric_cells();
  const std::uint64_t skips = cells.prod_sync_gap_skips_total.load();
  CapturedLog log;
  for (std::uint64_t i = 1; i <= 50; ++i) EXPECT_EQ(consensus_eligibility_gate(7, i), GateVerdict::skip);
  storage::clear_account_state_untrusted_for_testing();
  EXPECT_EQ(log.count("[CONSENSUS ELIGIBILITY GATE] Suppressing block production for slot 7"), 2u);
  EXPECT_EQ(cells.prod_sync_gap_skips_total.load() - skips, 50u);
  EXPECT_EQ(current_skip_reason(), ProductionSkipReason::consensus_eligibility);
  EXPECT_EQ(consensus_eligibility_gate(7, 1), GateVerdict::pass);
}

TEST(PreSlotGates, EmergencyLatchWaitsForAPendingCheckpointAboveTheFinalizedSlot) {
  GateFixture f(0);
  (*f.deps.chain->try_write())->finalized_slot = 499;
  bool asked = false;
  f.deps.pending_quorum_checkpoint = [] { return std::optional(PendingCheckpoint{500, "cp", 0, 0}); };
  f.deps.checkpoint_is_local_canonical = [&](std::uint64_t, const std::string&) -> runtime::Task<bool> {
    asked = true;
    co_return true;
  };
  blockchain::EMERGENCY_RESYNC_REQUESTED.store(true);
  auto verdict = runtime::run_to_completion(f.ctx, emergency_resync_gate(f.deps, 9));
  EXPECT_EQ(verdict, GateVerdict::wait_then_skip);
  EXPECT_FALSE(asked);
  (*f.deps.chain->try_write())->finalized_slot = 500;
  verdict = runtime::run_to_completion(f.ctx, emergency_resync_gate(f.deps, 9));
  EXPECT_EQ(verdict, GateVerdict::pass);
  EXPECT_FALSE(blockchain::EMERGENCY_RESYNC_REQUESTED.load());
}

TEST(PreSlotGates, ZombieRepairRestoresTheTipHashOrBuildsGenesis) {
  metrics::metric_cells().cached_block_height.store(0);
  {
    GateFixture f(42);
    runtime::run_to_completion(f.ctx, zombie_repair_gate(f.deps));
    EXPECT_EQ((*f.deps.chain->try_read())->latest_block_hash, "hash42");
  }
  {
    GateFixture f(0);
    f.deps.build_genesis_block = [] { return Result<blockchain::Block, std::string>(gate_block(0)); };
    CapturedLog log;
    runtime::run_to_completion(f.ctx, zombie_repair_gate(f.deps));
    auto chain = f.deps.chain->try_read();
    ASSERT_EQ((*chain)->chain.size(), 1u);
    EXPECT_EQ((*chain)->latest_block_hash, "hash0");
    EXPECT_EQ((*chain)->slot_positions.at(0), 0u);
    EXPECT_TRUE(log.contains("[FIX-STALL] Genesis block created — node recovered from zombie state"));
  }
}

TEST(PreSlotGates, SyncGapCases) {
  struct Case {
    const char* name;
    std::optional<std::string> threshold;
    std::uint64_t behind;
    std::uint64_t peer;
    GateVerdict verdict;
    const char* line;
  };
  const Case cases[] = {
      {"backlog over threshold", std::nullopt, 300, 150, GateVerdict::skip,
       "[SYNC GAP] 300 blocks behind (threshold 200, sync_active=false) -- yielding production for slot 120"},
      {"historical lag", "30", 40, 150, GateVerdict::pass, "lag appears historical-only"},
      {"unbacked marker", std::nullopt, 10, 90, GateVerdict::pass, "Clearing production backlog marker: blocks_behind=10"},
      {"peer far ahead", std::nullopt, 0, 3100, GateVerdict::skip, "slots behind observed peer target slot 3100"},
  };
  for (const auto& c : cases) {
    GateFixture f(100);
    ScopedEnv env("SYNC_PRODUCTION_BLOCKS_BEHIND_LIMIT", c.threshold);
    f.peer_target(c.peer);
    sync::set_blocks_behind(c.behind);
    CapturedLog log;
    EXPECT_EQ(f.sync_gap(120), c.verdict) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
  }
  GateFixture f(100);
  f.peer_target(90);
  sync::set_blocks_behind(10);
  f.sync_gap(120);
  EXPECT_EQ(sync::blocks_behind(), 0u);
}

TEST(PreSlotGates, TheSyncGapSeesAHeldSyncLease) {
  GateFixture f(100);
  f.deps.check_sync_lease = nullptr;
  f.peer_target(150);
  sync::set_blocks_behind(300);
  auto token = sync::acquire_sync_lease();
  ASSERT_TRUE(token);
  {
    CapturedLog log;
    f.sync_gap(120);
    EXPECT_TRUE(log.contains("[SYNC GAP] Sync repair active and 300 blocks behind"));
  }
  sync::release_sync_lease(*token);
  CapturedLog log;
  f.sync_gap(120);
  EXPECT_TRUE(log.contains("sync_active=false"));
}

TEST(PreSlotGates, StaleFinalityResetsOnceAfterSixtySeconds) {
  GateFixture f(100);
  ScopedEnv env("VELTA_AUTO_RESET_STALE_FINALITY", "on");
  f.deps.consensus_manager_finalized_slot = [] { return std::optional<std::uint64_t>(12'000); };
  CapturedLog log;
  EXPECT_EQ(f.sync_gap(120), GateVerdict::skip);
  EXPECT_TRUE(log.contains("still catching up (latest_slot=100, finalized=12000"));
  runtime::run_to_completion(f.ctx, f.clock->advance(61s));
  EXPECT_EQ(f.sync_gap(120), GateVerdict::pass);
  EXPECT_EQ(f.sync_gap(121), GateVerdict::pass);
  EXPECT_EQ(log.count("[CLUSTER RESTART] Finalized slot reset complete. Resuming block production."), 1u);
}

}  // namespace
}  // namespace velta::startup::production
