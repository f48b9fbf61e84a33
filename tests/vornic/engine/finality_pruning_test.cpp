// Pruning at the start and garbage collection at the end of a finalization pass.
#include <gtest/gtest.h>

#include <string>

#include "testing/captured_log.hpp"
#include "vornic/engine/finality_pruning.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

void fill_engine(VornicBft& engine, std::initializer_list<std::uint64_t> slots) {
  auto pool = run(engine.vote_pool.write());
  auto proposals = run(engine.proposals.write());
  auto hashes = run(engine.finalized_hash_by_slot.write());
  for (auto s : slots) {
    SignedVote v;
    v.slot = s;
    (*pool)[s].push_back(v);
    (*proposals)[s] = body_block(s, s, hx('a'), hx('0'));
    (*hashes)[s] = hx('a');
  }
}

template <class Map>
std::vector<std::uint64_t> slots_of(runtime::RwLock<Map>& lock) {
  auto guard = run(lock.read());
  std::vector<std::uint64_t> out;
  for (const auto& [slot, value] : *guard) out.push_back(slot);
  return out;
}

TEST(FinalityPruning, StartPruneDropsVotesProposalsAndOldFinalizedHashes) {
  struct Case {
    std::uint64_t prune_below;
    std::vector<std::uint64_t> votes_left, hashes_left;
  } cases[] = {
      {10'000, {10'000, 10'001}, {5'904, 9'999, 10'000, 10'001}},
      {3'000, {3'000, 5'903, 5'904, 9'999, 10'000, 10'001}, {1, 2'999, 3'000, 5'903, 5'904, 9'999, 10'000, 10'001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prune_below);
    auto engine = make_engine(nullptr);
    fill_engine(*engine, {1, 2'999, 3'000, 5'903, 5'904, 9'999, 10'000, 10'001});
    test_support::CapturedLog log;
    run(prune_finalized_state(*engine, c.prune_below));
    EXPECT_EQ(slots_of(engine->vote_pool), c.votes_left);
    EXPECT_EQ(slots_of(engine->proposals), c.votes_left);
    EXPECT_EQ(slots_of(engine->finalized_hash_by_slot), c.hashes_left);
    EXPECT_TRUE(log.has("VOTE_POOL PRUNE: Removed", util::log::Level::debug));
    EXPECT_EQ(log.contains("old finalized_hashes below slot 5904"), c.prune_below == 10'000);
  }
}

TEST(FinalityPruning, StaleVotesGoOnlyAboveTheWindowAndOnlyWithoutFinalization) {
  struct Case {
    std::uint64_t clock;
    bool finalized_any;
    bool slot0_left;
  } cases[] = {{8'192, false, true}, {8'193, false, false}, {8'193, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock);
    auto engine = make_engine(nullptr);
    fill_engine(*engine, {0, 1});
    run(collect_finalization_garbage(*engine, c.clock, c.finalized_any));
    EXPECT_EQ(slots_of(engine->vote_pool).front() == 0, c.slot0_left);
  }
}

TEST(FinalityPruning, SlashingMapsAreTrimmedOnlyWhenLarge) {
  test_support::CapturedLog log;
  struct Case {
    std::size_t entries;
    std::uint64_t entry_slot;
    std::size_t left;
  } slashed[] = {{1'000, 0, 1'000}, {1'001, 10'000, 1'001}, {1'001, 0, 0}};
  for (const auto& c : slashed) {
    SlashedAtSlotMap map;
    for (std::size_t i = 0; i < c.entries; ++i) map.try_insert("k" + std::to_string(i), c.entry_slot);
    log.clear();
    trim_already_slashed(map, 9'000);
    EXPECT_EQ(map.size(), c.left);
    EXPECT_EQ(log.contains("[SLASH GC] pruned ALREADY_SLASHED_AT_SLOT"), c.left != c.entries);
  }

  ProcessedEvidenceSet evidence;
  for (std::size_t i = 0; i < 50'000; ++i) evidence.try_insert("e" + std::to_string(i), true);
  trim_processed_evidence(evidence);
  EXPECT_EQ(evidence.size(), 50'000u);
  evidence.try_insert("one more", true);
  trim_processed_evidence(evidence);
  EXPECT_EQ(evidence.size(), 25'000u);
  EXPECT_TRUE(log.has("[SLASH GC] pruned PROCESSED_SLASHING_EVIDENCE 50001 -> 25000", util::log::Level::debug));
}

TEST(FinalityPruning, TheProcessMapsStartEmptyAndAreCollectedAtTheEndOfAPass) {
  auto engine = make_engine(nullptr);
  ALREADY_SLASHED_AT_SLOT().clear();
  for (std::size_t i = 0; i < 1'001; ++i) ALREADY_SLASHED_AT_SLOT().try_insert("s" + std::to_string(i), 1);
  run(collect_finalization_garbage(*engine, 20'000, true));
  EXPECT_TRUE(ALREADY_SLASHED_AT_SLOT().empty());
  EXPECT_TRUE(PROCESSED_SLASHING_EVIDENCE().empty());
}

}  // namespace
}  // namespace velta::vornic
