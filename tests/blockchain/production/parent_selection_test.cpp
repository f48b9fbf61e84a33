// Parent selection over a small in-memory chain and a scripted consensus view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/production/parent_selection.hpp"
#include "testing/scoped_env.hpp"

namespace velta::blockchain::production {
namespace {

std::string ph(char c) { return std::string(64, c); }

// Blocks (hash char, slot) chained in order, indexes 0.. ; all indexed.
Blockchain chain_of(const std::vector<std::pair<char, std::uint64_t>>& blocks) {
  Blockchain chain;
  std::string prev;
  std::uint64_t index = 0;
  for (auto [c, slot] : blocks) {
    Block b;
    b.hash = ph(c);
    b.previous_hash = prev;
    b.slot = slot;
    b.index = index;
    chain.index_block_hash(b.hash, index);
    chain.chain.push_back(b);
    prev = b.hash;
    ++index;
  }
  chain.latest_block_hash = prev;
  return chain;
}

struct Outcome {
  Result<ParentChoice, std::string> result;
  ParentSelectionRequests requests;
};

ParentSelectionInput selection_input(std::uint64_t slot, bool cm_exists = false,
                                     std::optional<ConsensusTip> cm_tip = std::nullopt) {
  ParentSelectionInput input;
  input.slot = slot;
  input.cm_exists = cm_exists;
  input.cm_tip = std::move(cm_tip);
  return input;
}

Outcome choose(const Blockchain& chain, ParentSelectionInput input, MissingCmTipTracker& tracker,
               std::atomic<bool>& flag) {
  ParentSelectionRequests req;
  auto r = choose_parent(chain, input, tracker, flag, req);
  return {std::move(r), std::move(req)};
}

TEST(ParentSelectionTest, PreFinalityCases) {
  MissingCmTipTracker tracker;
  std::atomic<bool> flag{false};
  // Empty chain, no manager: latest_block_hash (legacy mode).
  Blockchain empty;
  empty.latest_block_hash = ph('g');
  auto o = choose(empty, selection_input(5), tracker, flag);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result.value().hash, ph('g'));
  EXPECT_EQ(o.result.value().index, 0u);

  // Two blocks with the same highest slot: the smaller hash; the chosen one differs from the
  // last block, so before finality the last block replaces it.
  auto tie = chain_of({{'0', 0}, {'c', 3}, {'b', 3}});
  tie.latest_block_hash = ph('c');
  o = choose(tie, selection_input(9, true), tracker, flag);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result.value().hash, ph('b'));

  auto c = chain_of({{'0', 0}, {'a', 1}, {'b', 2}});
  // Placeholder consensus tip: never repair.
  for (const std::string& placeholder : {ph('0') + "", std::string()}) {
    Blockchain fresh = chain_of({{'1', 0}, {'a', 1}});
    o = choose(fresh, selection_input(9, true, ConsensusTip{placeholder, 4}), tracker, flag);
    ASSERT_TRUE(o.result);
    EXPECT_FALSE(o.requests.repair);
  }
  // Consensus tip local at slot 0 with 2+ blocks: deterministic tip.
  o = choose(c, selection_input(9, true, ConsensusTip{ph('0'), 0}), tracker, flag);
  EXPECT_EQ(o.result.value().hash, ph('b'));
  // Missing real tip ahead of the local chain: skip and repair, blocks_behind raised.
  o = choose(c, selection_input(9, true, ConsensusTip{ph('f'), 7}), tracker, flag);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), "Consensus tip " + ph('f') + " missing locally - waiting for sync repair (Anti-Fork Protection)");
  ASSERT_TRUE(o.requests.repair);
  EXPECT_EQ(o.requests.repair->reason, "missing_cm_tip_before_finalization");
  EXPECT_EQ(o.requests.blocks_behind, 1u);
  // Missing but stale (local tip slot past it): rehydration claimed once.
  o = choose(c, selection_input(9, true, ConsensusTip{ph('f'), 2}), tracker, flag);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.requests.self_heal, SelfHealTask::stale_tip_rehydration);
  o = choose(c, selection_input(9, true, ConsensusTip{ph('f'), 2}), tracker, flag);
  EXPECT_EQ(o.requests.self_heal, SelfHealTask::none);
  flag = false;
  // Foreign genesis with an empty chain.
  o = choose(empty, selection_input(9, true, ConsensusTip{ph('f'), 0}), tracker, flag);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), "Consensus genesis mismatch with empty chain - skipping production (anti-fork)");
}

TEST(ParentSelectionTest, FinalityAnchoredCases) {
  std::atomic<bool> flag{false};
  // Chain 0(0) a(1) b(2) c(3), finalized at b.
  auto c = chain_of({{'0', 0}, {'a', 1}, {'b', 2}, {'c', 3}});
  c.finalized_slot = 2;
  c.finalized_hashes[2] = ph('b');
  {
    MissingCmTipTracker tracker;
    // Consensus tip local, below the finalized index, local tip not past it -> finalized
    // hash, which is not the last block -> skip without the fallback switch.
    auto o = choose(c, selection_input(9, true, ConsensusTip{ph('a'), 1}), tracker, flag);
    // descends is true (c reaches b): local-ahead -> local tip with rehydration.
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result.value().hash, ph('c'));
    EXPECT_EQ(o.requests.rehydrate_reasons, (std::vector<std::string>{"cm_best_behind_local_finalized_descendant"}));
  }
  {
    // Local tip is the finalized block; consensus tip missing: stall count, escape at +12.
    auto f = chain_of({{'0', 0}, {'a', 1}, {'b', 2}});
    f.finalized_slot = 2;
    f.finalized_hashes[2] = ph('b');
    MissingCmTipTracker tracker;
    const ConsensusTip missing{ph('e'), 8};
    for (std::uint64_t slot : {20, 31}) {
      auto o = choose(f, selection_input(slot, true, missing), tracker, flag);
      ASSERT_FALSE(o.result) << slot;
      EXPECT_EQ(o.result.error(),
                "Consensus best tip " + ph('e') + " slot 8 missing locally after finalization - waiting for sync repair");
      EXPECT_EQ(o.requests.repair->reason, "missing_cm_tip_after_finalization");
    }
    auto o = choose(f, selection_input(32, true, missing), tracker, flag);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result.value().hash, ph('b'));
    EXPECT_EQ(o.requests.repair->reason, "stall_escape_missing_cm_tip");
    EXPECT_FALSE(tracker.tip_hash);
    // A different missing tip restarts the count.
    o = choose(f, selection_input(40, true, ConsensusTip{ph('d'), 8}), tracker, flag);
    EXPECT_FALSE(o.result);
  }
  {
    // Stale-finality reset: finalized block present, strict gap comparison at 16/17.
    auto f = chain_of({{'0', 0}, {'a', 1}, {'b', 10}});
    MissingCmTipTracker tracker;
    for (auto [fin, reset] : std::vector<std::pair<std::uint64_t, bool>>{{26, false}, {27, true}}) {
      Blockchain g = f;
      g.finalized_slot = fin;
      g.finalized_hashes[fin] = ph('a');
      ParentSelectionInput in = selection_input(40, true);
      in.settings.auto_reset_stale_finality = true;
      auto o = choose(g, in, tracker, flag);
      EXPECT_EQ(o.requests.stale_finality_reset.has_value(), reset) << fin;
      in.settings.auto_reset_stale_finality = false;
      EXPECT_FALSE(choose(g, in, tracker, flag).requests.stale_finality_reset);
    }
  }
  {
    // No consensus view, not ahead: the finalized hash; it is not the last block -> skip,
    // unless the fallback switch is on.
    auto g = chain_of({{'0', 0}, {'a', 1}, {'b', 2}});
    g.finalized_slot = 5;
    g.finalized_hashes[5] = ph('a');
    g.index_block_hash(ph('a'), 7);  // finalized index above the tip's: not ahead
    MissingCmTipTracker tracker;
    auto o = choose(g, selection_input(9, true), tracker, flag);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "Selected parent " + ph('a') + " differs from local canonical tip " + ph('b') +
                                    " after finalization - waiting for sync repair");
    flag = false;
    ParentSelectionInput in = selection_input(9, true);
    in.settings.allow_local_tip_fallback = true;
    o = choose(g, in, tracker, flag);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result.value().hash, ph('b'));
  }
}

TEST(ParentSelectionTest, SlotGuardAndSettings) {
  std::optional<std::uint64_t> raise;
  ParentChoice p{ph('a'), 3, 50};
  auto s = check_parent_slot_guard(50, p, 40, raise);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "proposal slot 50 is not above parent slot 50; runtime clock advanced to parent floor 50");
  EXPECT_EQ(raise, 50u);
  raise.reset();
  EXPECT_TRUE(check_parent_slot_guard(51, p, 40, raise));
  EXPECT_FALSE(raise);

  test_support::ScopedEnv env{{"VELTA_STALE_FINALITY_RESET_GAP_SLOTS", "+5"},
                              {"ALLOW_LOCAL_TIP_PARENT_FALLBACK", " Yes "},
                              {"VELTA_AUTO_RESET_STALE_FINALITY", "ON"}};
  auto st = parent_selection_settings();
  EXPECT_EQ(st.stale_gap_slots, 5u);
  EXPECT_TRUE(st.allow_local_tip_fallback);
  EXPECT_TRUE(st.auto_reset_stale_finality);
  for (const char* bad : {"-5", "5x", ""}) {
    test_support::ScopedEnv one("VELTA_STALE_FINALITY_RESET_GAP_SLOTS", bad);
    EXPECT_EQ(parent_selection_settings().stale_gap_slots, 16u) << bad;
  }
  test_support::ScopedEnv on("ALLOW_LOCAL_TIP_PARENT_FALLBACK", "on");
  EXPECT_FALSE(parent_selection_settings().allow_local_tip_fallback);
}

}  // namespace
}  // namespace velta::blockchain::production
