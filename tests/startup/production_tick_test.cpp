#include "startup/production/production_tick.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include <boost/asio/io_context.hpp>

#include "consensus/vote_actor.hpp"
#include "metrics/metrics.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "startup/production/leader_forward_hand_off.hpp"
#include "startup/production/production_rules.hpp"
#include "storage/proposed_blocks.hpp"
#include "sync/sync_status.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "vornic/leader.hpp"

namespace velta::startup::production {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;
constexpr std::uint64_t kTickStake = 1'000'000'000;
constexpr std::uint64_t kTickNow = 1'800'000'000;

genesis::ValidatorInfo tick_validator(std::uint8_t id) {
  genesis::ValidatorInfo v;
  v.public_key[0] = id;
  v.stake = kTickStake;
  v.is_online = true;
  return v;
}

// One per-slot step over `count` equal validators (this node is the first when `member`), on a
// private io_context with a paused test clock; the proposal records the slots it builds.
struct TickWorld {
  util::FakeWallClock wall{util::WallClock::time_point(std::chrono::seconds(kTickNow))};
  util::ScopedWallClock scoped{wall};
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  std::vector<genesis::ValidatorInfo> validators;
  std::unique_ptr<vornic::ValidatorSnapshotChannel> channel;
  ProductionDeps deps;
  std::unique_ptr<ProductionTickState> state;
  std::set<std::uint64_t> proposed;
  bool fail_proposal = false;
  bool already_proposed = false;

  TickWorld(std::uint8_t count, bool member) {
    runtime::use_test_clock(ctx, clock);
    for (std::uint8_t i = 1; i <= count; ++i) validators.push_back(tick_validator(i));
    deps.my_key[0] = member ? 1 : 200;
    deps.node_id = util::base58_encode(deps.my_key);
    deps.slot_already_proposed = [this](std::uint64_t slot) { return proposed.contains(slot); };
    deps.create_proposed_block_and_broadcast = [this](std::uint64_t slot) -> runtime::Task<Result<blockchain::Block, std::string>> {
      if (fail_proposal) co_return Err(std::string("no parent"));
      proposed.insert(slot);
      blockchain::Block block;
      block.slot = slot;
      block.index = 1;
      block.hash = "feedbeef";
      co_return block;
    };
    auto snapshot = std::make_shared<vornic::ValidatorSnapshot>();
    snapshot->validators = std::make_shared<const std::vector<genesis::ValidatorInfo>>(validators);
    channel = std::make_unique<vornic::ValidatorSnapshotChannel>(snapshot);
    state = std::make_unique<ProductionTickState>(deps);
    state->snapshots.emplace(channel->subscribe());
    state->subscribed = true;
    sync::set_blocks_behind(0);
    metrics::metric_cells().peer_finalized_slot.store(0);
  }
  // Runs the step for `slot` to its end, moving the clock in 50 ms steps while it waits.
  void tick(std::uint64_t slot) {
    bool done = false;
    runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
      auto result = co_await block_production_tick(*state, slot, already_proposed);
      EXPECT_TRUE(result);
      done = true;
    });
    ctx.poll();
    for (int i = 0; i < 200 && !done; ++i) {
      runtime::run_to_completion(ctx, clock->advance(50ms));
      ctx.poll();
    }
    ASSERT_TRUE(done);
  }
};

TEST(ProductionTick, LeaderGateCoversNineSlotsWithThreeValidatorsOnly) {
  for (auto [count, expected] : {std::pair<std::uint8_t, std::size_t>{3, 9}, {2, 0}}) {
    TickWorld w(count, false);
    CapturedLog log;
    for (std::uint64_t slot = 100; slot <= 109; ++slot) w.tick(slot);
    EXPECT_EQ(log.count("[LEADER GATE] Passed: non_self_validators="), expected) << int(count);
  }
}

TEST(ProductionTick, ScheduledLeaderSkipsWhenPeersFinalizedFarAhead) {
  TickWorld w(3, true);
  std::uint64_t led = 1;
  while (!vornic::select_leader_for_slot(led, w.validators, w.deps.my_key).is_self) ++led;
  auto& cells = metrics::metric_cells();
  for (auto [peer_fin, skipped] : {std::pair<std::uint64_t, bool>{2000, false}, {2001, true}}) {
    w.state->leader_gate_first_slot = led;
    cells.peer_finalized_slot.store(peer_fin);
    const std::uint64_t not_leader = cells.prod_not_leader_skips_total.load();
    CapturedLog log;
    w.tick(led);
    EXPECT_EQ(log.contains("[LEADER SKIP] Scheduled leader for slot"), skipped) << peer_fin;
    EXPECT_EQ(cells.prod_not_leader_skips_total.load() - not_leader, skipped ? 1u : 0u) << peer_fin;
    EXPECT_EQ(cells.prod_is_leader.load(), skipped ? 0u : 1u);
  }
  cells.peer_finalized_slot.store(0);
}

TEST(ProductionTick, ALoneValidatorProposesOnAZeroParentAndCountsIt) {
  TickWorld w(1, true);
  auto& cells = metrics::metric_cells();
  const std::uint64_t produced = cells.prod_blocks_produced_total.load();
  CapturedLog log;
  w.tick(7);
  EXPECT_EQ(w.proposed, std::set<std::uint64_t>{7});
  EXPECT_EQ(cells.prod_blocks_produced_total.load() - produced, 1u);
  EXPECT_EQ(current_skip_reason(), ProductionSkipReason::none);
  EXPECT_TRUE(log.contains("[BLOCK PROPOSAL] Parent hash: " + std::string(64, '0') + ", Last index: 0"));
  EXPECT_TRUE(log.contains("[CONSENSUS GATING] Skipped for 1 validator(s), min_peers=0 (production mode)"));
}

TEST(ProductionTick, TheBlockLineAndTheHeartbeatCarryThePendingCount) {
  const struct {
    std::uint64_t pending;
    std::string block_line;
  } cases[] = {
      {0, "Creating empty block for slot 50 to maintain network consensus"},
      {3, "Mining block for slot 50 with 3 pending transactions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    TickWorld w(1, true);
    w.deps.pending_transactions = [&] { return c.pending; };
    CapturedLog log("debug");
    w.tick(50);
    EXPECT_TRUE(log.has(c.block_line, util::log::Level::debug));
    EXPECT_TRUE(log.contains("pipeline_tx=" + std::to_string(c.pending)));
  }
}

TEST(ProductionTick, AFailedProposalCountsAsFailedAndMissed) {
  TickWorld w(1, true);
  w.fail_proposal = true;
  auto& cells = metrics::metric_cells();
  const std::uint64_t failed = cells.prod_blocks_failed_total.load();
  const std::uint64_t missed = cells.missed_slots_total.load();
  CapturedLog log;
  w.tick(8);
  EXPECT_TRUE(log.has("[BLOCK PROPOSAL FAILED] Failed to mine block for slot 8: no parent", util::log::Level::error));
  EXPECT_EQ(cells.prod_blocks_failed_total.load() - failed, 1u);
  EXPECT_EQ(cells.missed_slots_total.load() - missed, 1u);
  EXPECT_EQ(current_skip_reason(), ProductionSkipReason::production_error);
}

TEST(ProductionTick, ANodeIdOtherThanTheLeaderTextStopsQuietly) {
  TickWorld w(1, true);
  w.deps.node_id = "configured-node-id";
  const std::uint64_t not_leader = metrics::metric_cells().prod_not_leader_skips_total.load();
  CapturedLog log;
  w.tick(9);
  EXPECT_TRUE(w.proposed.empty());
  EXPECT_TRUE(log.contains("I am NOT the scheduled leader"));
  EXPECT_EQ(metrics::metric_cells().prod_not_leader_skips_total.load(), not_leader);
}

TEST(ProductionTick, AnAlreadyProposedSlotIsSkippedAndLoggedOnce) {
  TickWorld w(1, true);
  w.proposed.insert(10);
  CapturedLog log;
  w.tick(10);
  w.tick(10);
  EXPECT_TRUE(w.already_proposed);
  EXPECT_EQ(log.count("Already proposed block for slot 10. Skipping."), 2u);  // debug and info, once
  EXPECT_TRUE(log.has("(suppressed repeat) Already proposed block for slot 10", util::log::Level::trace));
}

TEST(ProductionTick, ABusyProposedBlocksMapNeverLeadsToASecondBlock) {
  TickWorld w(1, true);
  auto busy = storage::PROPOSED_BLOCKS().try_write();
  ASSERT_TRUE(busy);
  CapturedLog log;
  w.tick(11);
  w.tick(11);
  EXPECT_EQ(log.count("PROPOSED_BLOCKS lock timed out - assuming not proposed"), 1u);
  EXPECT_EQ(w.proposed, std::set<std::uint64_t>{11});
  EXPECT_EQ(log.count("[BLOCK PROPOSAL SUCCESS]"), 1u);
}

TEST(ProductionTick, ABusyChainFallsBackToAStoredParentWithinTheStalenessLimit) {
  for (auto [slot, used] : {std::pair<std::uint64_t, bool>{51'000, true}, {51'001, false}}) {
    TickWorld w(1, true);
    w.deps.chain = std::make_shared<blockchain::ChainLock>();
    auto held = w.deps.chain->try_write();
    ASSERT_TRUE(held);
    w.deps.latest_stored_block = [] {
      blockchain::Block b;
      b.slot = 1000;
      b.index = 3;
      b.hash = "abcdef0123";
      return std::optional(b);
    };
    metrics::metric_cells().local_latest_slot.store(0);
    const std::uint64_t gaps = metrics::metric_cells().prod_sync_gap_skips_total.load();
    CapturedLog log;
    w.tick(slot);
    EXPECT_EQ(log.contains("using DB/latest parent index=3 slot=1000 hash=abcdef01"), used) << slot;
    EXPECT_EQ(log.contains("DB parent is stale by 50001 slots"), !used) << slot;
    EXPECT_EQ(metrics::metric_cells().prod_sync_gap_skips_total.load() - gaps, used ? 0u : 1u) << slot;
  }
}

// ---- Consensus gates, called directly ----

struct GateWorld : TickWorld {
  GateWorld(std::uint8_t count, bool member) : TickWorld(count, member) {}
  ConsensusGateVerdict run(std::uint64_t slot) {
    ConsensusGateInputs in{slot, validators, validators.size(),
                           deps.my_key[0] == 1 ? kTickStake : 0, util::base58_encode(deps.my_key)};
    std::optional<ConsensusGateVerdict> out;
    runtime::test::spawn(ctx, [&]() -> runtime::Task<void> { out = co_await run_consensus_gates(*state, in); });
    for (int i = 0; i < 100 && !out; ++i) {
      ctx.poll();
      if (!out) runtime::run_to_completion(ctx, clock->advance(50ms));
    }
    EXPECT_TRUE(out);
    return out.value_or(ConsensusGateVerdict{});
  }
};

TEST(ConsensusGates, FourValidatorsNeedTwoUniqueValidatorPeers) {
  for (auto [peers, blocked] : {std::pair<int, bool>{1, true}, {2, false}}) {
    GateWorld w(4, false);
    ScopedEnv env("VELTA_REQUIRE_REJOIN_OBSERVATION", "no");
    std::vector<PeerRecord> records;
    for (int i = 0; i < peers; ++i) {
      records.push_back({"peer" + std::to_string(i), util::base58_encode(w.validators[i + 1].public_key), true});
    }
    records.push_back({"alias", util::base58_encode(w.validators[1].public_key), true});  // counts once
    w.deps.peer_snapshot = [records] { return std::optional(records); };
    const auto v = w.run(50);
    EXPECT_EQ(v.reason.find("insufficient validator peers") != std::string::npos, blocked) << v.reason;
  }
}

TEST(ConsensusGates, AStakedNodeWaitsForPeerFinalityWhateverTheSwitch) {
  GateWorld w(2, true);
  ScopedEnv env("VELTA_REQUIRE_REJOIN_OBSERVATION", "0");
  CapturedLog log;
  const auto v = w.run(50);
  EXPECT_TRUE(v.blocked);
  EXPECT_NE(v.reason.find("waiting for fresh peer finality observation before production"), std::string::npos);
  EXPECT_TRUE(log.contains("Ignoring VELTA_REQUIRE_REJOIN_OBSERVATION=0 for staked validator"));
}

TEST(ConsensusGates, UnfinalizedBlocksAboveTheLimitObject) {
  for (auto [blocks, blocked] : {std::pair<std::uint64_t, bool>{512, false}, {513, true}}) {
    GateWorld w(1, false);
    ScopedEnv env{{"MIN_PEERS", "1"}, {"VELTA_REQUIRE_REJOIN_OBSERVATION", "no"}, {"MAX_FINALIZATION_LAG", "0"}};
    w.deps.chain = std::make_shared<blockchain::ChainLock>();
    {
      auto chain = w.deps.chain->try_write();
      for (std::uint64_t i = 1; i <= blocks; ++i) {
        blockchain::Block b;
        b.slot = i;
        b.index = i;
        b.hash = "h" + std::to_string(i);
        (*chain)->chain.push_back(b);
      }
    }
    const auto v = w.run(blocks + 1);
    EXPECT_EQ(v.finalization_lag_objected, blocked) << blocks << " " << v.reason;
  }
}

TEST(ConsensusGates, DegradedModeOverridesALonePeerObjectionAfterTheTimeout) {
  GateWorld w(4, false);
  ScopedEnv env{{"VELTA_REQUIRE_REJOIN_OBSERVATION", "no"}, {"ALLOW_DEGRADED_PRODUCTION", "1"}};
  w.deps.peer_snapshot = [] { return std::optional(std::vector<PeerRecord>{}); };
  EXPECT_TRUE(w.run(50).blocked);  // the block starts now
  w.wall.advance(300s);
  EXPECT_TRUE(w.run(51).blocked);
  w.wall.advance(1s);
  const auto v = w.run(52);
  EXPECT_FALSE(v.blocked);
  EXPECT_EQ(v.reason, "DEGRADED MODE (overridden after 301s)");
}

TEST(ConsensusGates, TwoObjectionsMakeOneDeferralWithEveryCounter) {
  TickWorld w(1, true);
  ScopedEnv env("MIN_PEERS", "1");
  w.deps.chain = std::make_shared<blockchain::ChainLock>();
  {
    auto chain = w.deps.chain->try_write();
    for (std::uint64_t i = 1; i <= 600; ++i) {
      blockchain::Block b;
      b.slot = i;
      b.index = i;
      b.hash = "h" + std::to_string(i);
      (*chain)->chain.push_back(b);
    }
  }
  auto& cells = metrics::metric_cells();
  const std::uint64_t gating = cells.prod_gating_blocked_total.load();
  const std::uint64_t missed = cells.missed_slots_total.load();
  const std::uint64_t lag = cells.prod_finalization_lag_blocked_total.load();
  CapturedLog log;
  w.tick(700);
  EXPECT_TRUE(w.proposed.empty());
  EXPECT_EQ(cells.prod_gating_blocked_total.load() - gating, 1u);
  EXPECT_EQ(cells.missed_slots_total.load() - missed, 1u);
  EXPECT_EQ(cells.prod_finalization_lag_blocked_total.load() - lag, 1u);
  EXPECT_EQ(current_skip_reason(), ProductionSkipReason::gating_blocked);
  EXPECT_TRUE(log.contains("waiting for fresh peer finality observation before production, materialized unfinalized "
                           "block count too high (600 blocks"));
  EXPECT_EQ(log.count("[CONSENSUS GATING] Deferring block proposal for slot 700: "), 1u);
}

TEST(ConsensusGates, AnUnfinalizedParentNeedsTwoThirdsOfTheRecordedWeight) {
  const std::string parent_hash(64, 'a');
  for (auto [votes, blocked] : {std::pair<int, bool>{2, false}, {1, true}}) {
    GateWorld w(3, false);
    ScopedEnv env("MIN_PEERS", "0");
    w.deps.chain = std::make_shared<blockchain::ChainLock>();
    {
      auto chain = w.deps.chain->try_write();
      blockchain::Block parent;
      parent.slot = 10;
      parent.index = 3;
      parent.hash = parent_hash;
      (*chain)->chain.push_back(parent);
    }
    consensus::ConsensusManager manager({}, std::string(64, '0'), 1);
    for (int i = 0; i < votes; ++i) {
      manager.finality_tracker.process_vote_deduped(10, parent_hash, kTickStake, 3 * kTickStake,
                                                    std::string(64, static_cast<char>('1' + i)));
    }
    auto handle = consensus::make_manager_handle(std::move(manager));
    w.deps.consensus_manager = [handle] { return handle; };
    const auto v = w.run(11);
    EXPECT_EQ(v.blocked, blocked) << votes << " " << v.reason;
    EXPECT_EQ(v.parent_attestation_refused, blocked) << votes;
    if (blocked) {
      EXPECT_NE(v.reason.find("weight=1000000000/3000000000 threshold=2000000000"), std::string::npos) << v.reason;
    }
  }
}

// ---- Leader-schedule hand-off ----

TEST(LeaderScheduleHandOff, PrunesOldRecordsAndEntriesAndMapsTheComingSlots) {
  util::FakeMonotonicClock mono{util::MonotonicClock::time_point(std::chrono::hours(1))};
  util::ScopedMonotonicClock scoped{mono};
  const std::vector<genesis::ValidatorInfo> validators = {tick_validator(1)};
  vornic::LeaderKey me{};
  me[0] = 1;
  LeaderForward engine(me);
  LumetSlotCache lumet;
  lumet.shards[3].entries["x"] = "y";
  for (std::uint64_t s = 0; s <= 8; ++s) engine.slot_records.emplace(s, create_upcoming_slot_record(s));
  const auto decision9 = vornic::select_leader_for_slot(9, validators, me);
  leader_schedule_hand_off(&engine, &lumet, 9, decision9, validators, me);
  EXPECT_EQ(engine.slot_records.size(), 9u);  // bound 0: nothing removed; the old map was empty
  EXPECT_TRUE(lumet.shards[3].entries.empty());
  EXPECT_EQ(engine.upcoming_leader_map.size(), 61u);
  EXPECT_TRUE(engine.is_current_leader.load());

  for (std::uint64_t s = 85; s <= 99; ++s) engine.slot_records.emplace(s, create_upcoming_slot_record(s));
  leader_schedule_hand_off(&engine, &lumet, 99, vornic::select_leader_for_slot(99, validators, me), validators, me);
  EXPECT_TRUE(engine.slot_records.contains(89));
  EXPECT_FALSE(engine.slot_records.contains(88));
  engine.recent_forwards[0].entries["old"] = mono.now() - 30s;
  engine.recent_forwards[1].entries["young"] = mono.now() - 29s;
  const auto decision100 = vornic::select_leader_for_slot(100, validators, me);
  leader_schedule_hand_off(&engine, &lumet, 100, decision100, validators, me);
  EXPECT_FALSE(engine.slot_records.contains(89));
  EXPECT_TRUE(engine.slot_records.contains(90));
  EXPECT_TRUE(engine.slot_records.contains(100));
  EXPECT_TRUE(engine.recent_forwards[0].entries.empty());
  EXPECT_EQ(engine.recent_forwards[1].entries.size(), 1u);
  EXPECT_EQ(engine.upcoming_leader_map.begin()->first, 100u);

  leader_schedule_hand_off(&engine, &lumet, 50, decision100, validators, me);  // back: nothing pruned
  EXPECT_EQ(engine.current_slot.load(), 50u);
  EXPECT_TRUE(engine.slot_records.contains(90));
}

}  // namespace
}  // namespace velta::startup::production
