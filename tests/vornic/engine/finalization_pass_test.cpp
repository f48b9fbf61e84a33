// The finalization pass as a driver: candidates, voter floor, pruning, the stuck counter, the
// in-progress flag and the budget.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "testing/captured_log.hpp"
#include "util/clock.hpp"
#include "vornic/engine/finality_pruning.hpp"
#include "vornic/engine/finalization_pass.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

SignedVote pass_vote(std::uint64_t slot, std::uint8_t voter, bool yes = true) {
  SignedVote v;
  v.slot = slot;
  v.block_hash = h32('b');
  v.validator[0] = voter;
  v.is_yes = yes;
  return v;
}

struct PassWorld {
  std::unique_ptr<VornicBft> engine = make_engine(nullptr);
  int denominator_calls = 0;
  FinalizationPassServices services;

  PassWorld() {
    finalize_in_progress().store(0);
    finalize_last_seen_finalized().store(0);
    finalize_stuck_rounds().store(0);
    reset_global_chain();
    engine->current_slot = std::make_shared<std::atomic<std::uint64_t>>(0);
    services.denominator = [this](VornicBft&) -> runtime::Task<std::optional<StakeDenominator>> {
      ++denominator_calls;
      co_return std::nullopt;
    };
  }
  void add(std::uint64_t slot, std::uint8_t voter, bool yes = true) {
    (*run(engine->vote_pool.write()))[slot].push_back(pass_vote(slot, voter, yes));
  }
  void pass() { ASSERT_TRUE(run(try_finalize(*engine, services))); }
};

TEST(FinalizationPass, CandidatesAreCappedToTheLowestAndHighest128) {
  VotePool pool;
  for (std::uint64_t s = 1; s <= 300; ++s) pool[s];
  pool[400];  // beyond the slot clock
  const auto kept = finalization_candidates(pool, 0, 300);
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept[127], 128u);
  EXPECT_EQ(kept[128], 173u);
  EXPECT_EQ(kept.back(), 300u);
  EXPECT_EQ(finalization_candidates(pool, 299, 300), std::vector<std::uint64_t>{300});
}

TEST(FinalizationPass, TheVoterFloorComesFromTheWholePool) {
  PassWorld w;
  w.engine->current_slot->store(20);
  w.add(5, 1);
  w.add(6, 1);
  test_support::CapturedLog log;
  w.pass();
  EXPECT_TRUE(log.contains("candidates=2"));
  EXPECT_EQ(w.denominator_calls, 1);

  w.add(7, 2, false);  // a second validator anywhere, even with a NO vote
  log.clear();
  w.pass();
  EXPECT_TRUE(log.contains("[FINALIZE PREFILTER] 3 total candidates → 0 viable (skipped 3 single-voter slots)"));
  EXPECT_TRUE(log.contains("[TRY_FINALIZE] No candidate slots found, returning early"));
  EXPECT_EQ(w.denominator_calls, 1);
}

TEST(FinalizationPass, PrunesBelowTheSlotClockWindowOnlyPast4096) {
  struct Case {
    std::uint64_t clock;
    std::uint64_t lowest_left;
  } cases[] = {{4'096, 1}, {10'000, 5'904}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock);
    PassWorld w;
    w.engine->current_slot->store(c.clock);
    w.add(1, 1);
    w.add(5'903, 1);
    w.add(5'904, 1);
    w.pass();
    EXPECT_EQ(run(w.engine->vote_pool.read())->begin()->first, c.lowest_left);
  }
  EXPECT_EQ(finalization_prune_below(7, 10'000), 7u);
}

TEST(FinalizationPass, StuckFromTheEleventhPassAtOneFinalizedSlot) {
  PassWorld w;
  *run(w.engine->finalized_slot.write()) = 9;
  for (int pass = 1; pass <= 12; ++pass) {
    w.pass();
    EXPECT_EQ(finalize_stuck_rounds().load() >= FINALIZE_STUCK_ROUNDS, pass >= 11) << pass;
  }
  *run(w.engine->finalized_slot.write()) = 10;
  w.pass();
  EXPECT_EQ(finalize_stuck_rounds().load(), 0u);
}

TEST(FinalizationPass, APassAlreadyRunningMakesTheSecondTouchNothing) {
  PassWorld w;
  w.engine->current_slot->store(10'000);
  w.add(1, 1);
  finalize_in_progress().store(1);
  test_support::CapturedLog log;
  w.pass();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(run(w.engine->vote_pool.read())->size(), 1u);
  EXPECT_EQ(finalize_in_progress().load(), 1);
}

TEST(FinalizationPass, TheFlagIsReleasedWhenAPassThrowsOrIsCancelled) {
  PassWorld w;
  w.engine->current_slot->store(10);
  w.add(5, 1);
  w.services.denominator = [](VornicBft&) -> runtime::Task<std::optional<StakeDenominator>> {
    throw std::runtime_error("denominator broke");
    co_return std::nullopt;
  };
  EXPECT_THROW(run(try_finalize(*w.engine, w.services)), std::runtime_error);
  EXPECT_EQ(finalize_in_progress().load(), 0);

  bool entered = false;
  w.services.denominator = [&entered](VornicBft&) -> runtime::Task<std::optional<StakeDenominator>> {
    entered = true;
    co_await runtime::sleep(std::chrono::hours(1));
    co_return std::nullopt;
  };
  boost::asio::io_context ctx(1);
  {
    runtime::TaskGroup group(ctx.get_executor(), 1);
    auto pass = [&]() -> runtime::Task<void> {
      auto attempt = try_finalize(*w.engine, w.services);
      (void)co_await std::move(attempt);
    };
    ASSERT_TRUE(group.try_spawn(pass()));
    ctx.poll();
    ASSERT_TRUE(entered);
    EXPECT_EQ(finalize_in_progress().load(), 1);
    auto stop = group.stop();
    runtime::run_to_completion(ctx, std::move(stop));
  }
  EXPECT_EQ(finalize_in_progress().load(), 0);
}

TEST(FinalizationPass, ABudgetStopLeavesTheRestButStillCollects) {
  PassWorld w;
  util::FakeMonotonicClock mono;
  util::ScopedMonotonicClock mono_guard(mono);
  w.engine->current_slot->store(20'000);
  for (std::uint64_t s : {16'001, 16'002, 16'003}) w.add(s, 1);
  Ed25519PublicKeyBytes voter{};
  voter[0] = 1;
  w.services.denominator = [voter](VornicBft&) -> runtime::Task<std::optional<StakeDenominator>> {
    StakeDenominator d;
    d.stake_map[voter] = 100;
    d.total_registered_stake = 100;
    d.total_count = 1;
    co_return d;
  };
  std::vector<std::uint64_t> gated;
  w.services.gate = [&](const Hash32&, std::uint64_t) {
    gated.push_back(gated.size());
    mono.advance(std::chrono::milliseconds(300));  // a slow slot
    return false;
  };
  ALREADY_SLASHED_AT_SLOT().clear();
  for (int i = 0; i < 1'001; ++i) ALREADY_SLASHED_AT_SLOT().try_insert("s" + std::to_string(i), 0);
  test_support::CapturedLog log;
  w.pass();
  EXPECT_EQ(gated.size(), 2u);
  EXPECT_TRUE(log.has("FINALIZE-BUDGET: Time budget exhausted, yielding to event loop", util::log::Level::info));
  EXPECT_TRUE(ALREADY_SLASHED_AT_SLOT().empty());
  EXPECT_EQ(finalize_in_progress().load(), 0);
}

}  // namespace
}  // namespace velta::vornic
