// The vote sweep: which proposals are decided again on each pass, in which order, and its line.
#include <gtest/gtest.h>

#include "storage/proposed_blocks.hpp"
#include "testing/captured_log.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/finalization_loop.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

struct SweepWorld {
  crypto::Ed25519KeyPair own = seeded_key(1);
  std::unique_ptr<VornicBft> engine = std::make_unique<VornicBft>(std::make_shared<const crypto::KeyPair>(own), nullptr);
  std::vector<std::pair<std::uint64_t, std::string>> decided;
  int passes = 0;
  VoteSweepServices services;
  std::chrono::steady_clock::time_point now{};

  SweepWorld() {
    static int worlds = 0;  // each world's fake time lies a day past the last one's
    now += std::chrono::hours(24 * ++worlds);
    finalize_in_progress().store(0);
    run(storage::PROPOSED_BLOCKS().write())->clear();
    util::throttle_registry().set_clock([this] { return now; });
    *run(engine->finalized_slot.write()) = 10;
    services.decide = [this](VornicBft&, std::string hash, std::uint64_t slot) -> runtime::Task<void> {
      decided.emplace_back(slot, std::move(hash));
      co_return;
    };
    services.pass.denominator = [this](VornicBft&) -> runtime::Task<std::optional<StakeDenominator>> {
      ++passes;
      co_return std::nullopt;
    };
    engine->current_slot = std::make_shared<std::atomic<std::uint64_t>>(20);
    SignedVote candidate;  // keeps the pass past its candidate step
    candidate.slot = 20;
    candidate.is_yes = true;
    (*run(engine->vote_pool.write()))[20].push_back(candidate);
  }
  ~SweepWorld() { util::throttle_registry().set_clock({}); }
  void propose(std::uint64_t slot, const std::string& hash) {
    (*run(engine->proposals.write()))[slot] = body_block(slot, slot, hash, hx('0'));
  }
  void propose_elsewhere(std::uint64_t slot, const std::string& hash) {
    (*run(storage::PROPOSED_BLOCKS().write()))[slot].push_back(body_block(slot, slot, hash, hx('0')));
  }
  void sweep() { run(vote_sweep_pass(*engine, services)); }
};

TEST(VoteSweep, NothingToDecideStillRunsTheFinalizationAttempt) {
  SweepWorld w;
  w.propose(10, hx('a'));  // at the finalized slot
  test_support::CapturedLog log;
  w.sweep();
  EXPECT_TRUE(w.decided.empty());
  EXPECT_FALSE(log.contains("[VOTE SWEEP]"));
  EXPECT_EQ(w.passes, 1);
}

TEST(VoteSweep, ASlotIsDecidedOnEveryPassUntilTheNodeVoted) {
  SweepWorld w;
  w.propose(11, hx('a'));
  w.sweep();
  w.sweep();
  EXPECT_EQ(w.decided.size(), 2u);
  (*run(w.engine->vote_pool.write()))[11].push_back(new_signed_vote(11, h32('a'), h32('0'), 2, w.own, true));
  w.sweep();
  EXPECT_EQ(w.decided.size(), 2u);
}

TEST(VoteSweep, EngineProposalsWinEmptyHashesNeverCountAndLowSlotsGoFirst) {
  SweepWorld w;
  w.propose(12, hx('c'));
  w.propose_elsewhere(12, hx('d'));
  w.propose(13, "");
  w.propose_elsewhere(13, "");
  w.propose_elsewhere(13, hx('e'));
  w.propose_elsewhere(11, hx('b'));
  w.propose(14, "");
  w.sweep();
  const std::vector<std::pair<std::uint64_t, std::string>> expected{{11, hx('b')}, {12, hx('c')}, {13, hx('e')}};
  EXPECT_EQ(w.decided, expected);
}

TEST(VoteSweep, ABusyProposedMapOnlyNarrowsThePass) {
  SweepWorld w;
  w.propose(12, hx('c'));
  w.propose_elsewhere(11, hx('b'));
  auto held = run(storage::PROPOSED_BLOCKS().write());
  w.sweep();
  ASSERT_EQ(w.decided.size(), 1u);
  EXPECT_EQ(w.decided[0].first, 12u);
}

TEST(VoteSweep, TheSweepLineIsWrittenAtMostOnceEveryFiveSeconds) {
  SweepWorld w;
  w.propose(11, hx('a'));
  test_support::CapturedLog log;
  w.sweep();
  w.now += std::chrono::seconds(4);
  w.sweep();
  EXPECT_EQ(log.count("[VOTE SWEEP] Rechecking 1 proposal(s) above finalized 10 (BFT clock=20)"), 1u);
  w.now += std::chrono::seconds(1);
  w.sweep();
  EXPECT_EQ(log.count("[VOTE SWEEP] Rechecking"), 2u);
  EXPECT_EQ(w.decided.size(), 3u);
}

}  // namespace
}  // namespace velta::vornic
