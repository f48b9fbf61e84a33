// Adaptive transaction cap, the produced temporal anchor and the proposal records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/production/adaptive_tx_cap.hpp"
#include "blockchain/production/produced_anchor.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "blockchain/temporal_anchor_rules.hpp"
#include "metrics/metrics.hpp"
#include "runtime/testing.hpp"
#include "testing/scoped_env.hpp"

namespace velta::blockchain::production {
namespace {

using test_support::ScopedEnv;

class AdaptiveCapTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_adaptive_tx_cap_state(); }
  void TearDown() override { reset_adaptive_tx_cap_state(); }
  // slot 100, finalized 99 (lag 1), slot length 400 ms.
  static void report(std::uint64_t txs, std::uint64_t elapsed_ms, bool success = true, std::uint64_t finalized = 99) {
    update_adaptive_tx_cap_with(100, txs, elapsed_ms, success, 400, finalized);
  }
  ScopedEnv env_{{"VELTA_ADAPTIVE_TX_BLOCK_CAP", std::nullopt},
                 {"VELTA_MAX_TXS_PER_BLOCK_SOFT", std::nullopt},
                 {"VELTA_ADAPTIVE_TX_BLOCK_MIN_CAP", std::nullopt},
                 {"VELTA_ADAPTIVE_TX_BLOCK_INITIAL_CAP", std::nullopt},
                 {"VELTA_ADAPTIVE_TX_BLOCK_GROW_STREAK", std::nullopt},
                 {"VELTA_ADAPTIVE_TX_BLOCK_SHRINK_STREAK", std::nullopt}};
};

TEST_F(AdaptiveCapTest, SlowBlocksHalveDownToTheFloorAndFastFullBlocksDoubleToTheCeiling) {
  EXPECT_EQ(current_adaptive_tx_cap(), 256u);
  const auto increases = metrics::metric_cells().adaptive_tx_cap_increases_total.load();
  const auto decreases = metrics::metric_cells().adaptive_tx_cap_decreases_total.load();
  // (txs, elapsed ms, success) -> cap afterwards.
  struct Step {
    std::uint64_t txs, elapsed;
    bool success;
    std::uint64_t cap;
  };
  const std::vector<Step> steps = {
      {10, 400, true, 256},  {10, 400, true, 128},  // two slow blocks
      {103, 100, true, 128}, {103, 100, true, 256},  // two fast, >= 80 % full
      {250, 100, true, 256},                        // at the ceiling: nothing
      {5, 10, false, 256},   {5, 10, false, 128},   {5, 500, true, 128}, {5, 500, true, 100},
      {5, 500, true, 100},   {5, 500, true, 100},   // the floor holds
  };
  for (const auto& s : steps) {
    report(s.txs, s.elapsed, s.success);
    EXPECT_EQ(current_adaptive_tx_cap(), s.cap) << s.txs << "/" << s.elapsed;
  }
  EXPECT_EQ(metrics::metric_cells().adaptive_tx_cap_increases_total.load() - increases, 1u);
  EXPECT_EQ(metrics::metric_cells().adaptive_tx_cap_decreases_total.load() - decreases, 3u);
  EXPECT_EQ(metrics::metric_cells().adaptive_tx_cap_current.load(), 100u);
}

TEST_F(AdaptiveCapTest, GrowthNeedsConsecutiveQualifyingBlocksWithFinalityKeepingUp) {
  env_.set("VELTA_ADAPTIVE_TX_BLOCK_INITIAL_CAP", "128");
  EXPECT_EQ(current_adaptive_tx_cap(), 128u);
  report(103, 100);
  report(50, 100);  // not full enough: the streak restarts
  report(103, 100);
  EXPECT_EQ(current_adaptive_tx_cap(), 128u);
  report(103, 100, true, 95);  // lag 5
  report(103, 100, true, 95);
  EXPECT_EQ(current_adaptive_tx_cap(), 128u);
  report(0, 5000);  // empty blocks never count
  report(0, 5000);
  EXPECT_EQ(current_adaptive_tx_cap(), 128u);
  report(103, 240);  // exactly 60 % of the slot
  report(103, 240);
  EXPECT_EQ(current_adaptive_tx_cap(), 256u);
}

TEST_F(AdaptiveCapTest, Settings) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool enabled;
    std::uint64_t ceiling, floor;
  };
  const std::vector<Case> cases = {
      {"VELTA_ADAPTIVE_TX_BLOCK_CAP", "False", true, 256, 100},
      {"VELTA_ADAPTIVE_TX_BLOCK_CAP", "NO", false, 256, 100},
      {"VELTA_ADAPTIVE_TX_BLOCK_CAP", " no", true, 256, 100},
      {"VELTA_MAX_TXS_PER_BLOCK_SOFT", "100000", true, 50'000, 100},
      {"VELTA_MAX_TXS_PER_BLOCK_SOFT", "+50", true, 50, 50},
      {"VELTA_MAX_TXS_PER_BLOCK_SOFT", "0", true, 256, 100},
      {"VELTA_ADAPTIVE_TX_BLOCK_MIN_CAP", "1000", true, 256, 256},
  };
  for (const auto& c : cases) {
    ScopedEnv one(c.name, c.value);
    const auto s = adaptive_tx_cap_settings();
    EXPECT_EQ(s.enabled, c.enabled) << c.name << "=" << *c.value;
    EXPECT_EQ(s.ceiling, c.ceiling) << c.name << "=" << *c.value;
    EXPECT_EQ(s.floor, c.floor) << c.name << "=" << *c.value;
  }
  ScopedEnv off("VELTA_ADAPTIVE_TX_BLOCK_CAP", "0");
  EXPECT_EQ(current_adaptive_tx_cap(), 256u);
}

TEST(ProducedAnchorTest, ChainedAnchorsVerifyAndStartFromAZeroSeed) {
  const auto first = make_produced_anchor(100, nullptr, 7, 1'000);
  EXPECT_EQ(first.previous_hash, Hash32{});
  EXPECT_EQ(first.vdf_output, vdf_compute(Hash32{}, 7));
  EXPECT_TRUE(first.attestations.empty());
  EXPECT_EQ(first.hash, temporal_anchor_hash(first));
  TemporalAnchor parent = first;
  parent.attestations.push_back({});
  const auto second = make_produced_anchor(101, &parent, 7, 2'000);
  EXPECT_EQ(second.previous_hash, first.hash);
  EXPECT_EQ(second.vdf_output, vdf_compute(first.vdf_output, 7));
  EXPECT_TRUE(second.attestations.empty());
  EXPECT_TRUE(verify_temporal_anchor(second, first, 7).has_value()) << verify_temporal_anchor(second, first, 7).error();
}

TEST(ProducedAnchorTest, ActivationSlotAndInMemoryParent) {
  ScopedEnv env{{"VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", "100"}, {"VELTA_VDF_MIN_ITERATIONS", "5"}};
  auto chain = std::make_shared<ChainLock>();
  EXPECT_FALSE(runtime::run_to_completion(build_produced_temporal_anchor(99, "p", chain)));
  auto a = runtime::run_to_completion(build_produced_temporal_anchor(100, "p", chain));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->previous_hash, Hash32{});
  EXPECT_EQ(a->vdf_iterations, 5u);
  {
    auto g = runtime::run_to_completion(chain->write());
    Block parent;
    parent.hash = "p";
    parent.temporal_anchor = *a;
    g->chain.push_back(parent);
  }
  auto b = runtime::run_to_completion(build_produced_temporal_anchor(101, "p", chain));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->previous_hash, a->hash);
  EXPECT_TRUE(verify_temporal_anchor(*b, *a, 5).has_value());
  ScopedEnv never("VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", "0");
  EXPECT_FALSE(runtime::run_to_completion(build_produced_temporal_anchor(101, "p", chain)));
}

Block proposal(std::string hash, std::uint64_t slot, bool stub, bool placeholder) {
  Block b;
  b.hash = std::move(hash);
  b.slot = slot;
  b.is_snapshot_stub = stub;
  if (!placeholder) b.signature = "sig";
  return b;
}

TEST(ProposedBlockInsertTest, SameHashReplacementRule) {
  // stored (stub, placeholder), incoming (stub, placeholder) -> incoming replaces.
  struct Case {
    bool s_stub, s_ph, i_stub, i_ph, replaced;
  };
  const std::vector<Case> cases = {
      {true, false, false, false, true},   // full block after a stub
      {false, true, false, false, true},   // full block after a placeholder
      {false, false, true, false, false},  // stub after a full block
      {false, true, false, true, false},   // placeholder after a placeholder
      {false, false, false, false, false}, // full after full: first kept
  };
  for (const auto& c : cases) {
    storage::ProposedBlocksBySlot map;
    insert_proposed_block_locked(map, proposal("h", 5, c.s_stub, c.s_ph));
    auto incoming = proposal("h", 5, c.i_stub, c.i_ph);
    incoming.index = 77;  // tells the copies apart
    insert_proposed_block_locked(map, incoming);
    ASSERT_EQ(map[5].size(), 1u);
    EXPECT_EQ(map[5][0] == incoming, c.replaced) << c.s_stub << c.s_ph << c.i_stub << c.i_ph;
  }
  storage::ProposedBlocks locked;
  runtime::run_to_completion(insert_proposed_block(locked, proposal("a", 9, false, false)));
  runtime::run_to_completion(insert_proposed_block(locked, proposal("b", 9, false, false)));
  auto g = locked.try_read();
  ASSERT_TRUE(g);
  ASSERT_EQ((**g).at(9).size(), 2u);
  EXPECT_EQ((**g).at(9)[0].hash, "a");
  EXPECT_EQ((**g).at(9)[1].hash, "b");
}

TEST(ProposedSlotsTest, PrunesBelowSlotMinus5000PastTheLimit) {
  for (std::uint64_t target : {12'000u, 3'000u}) {
    ProposedSlots slots;
    for (std::uint64_t s = 0; s < 10'001; ++s) slots.try_insert(s, 0);
    record_proposed_slot(slots, target);
    if (target == 12'000) {
      EXPECT_EQ(slots.size(), 10'001u - 7'000u + 1u);  // 7000..10000 and 12000
      EXPECT_FALSE(slots.contains(6'999));
      EXPECT_TRUE(slots.contains(7'000));
    } else {
      EXPECT_EQ(slots.size(), 10'001u);  // cutoff 0: nothing goes
    }
  }
}

TEST(ProposalRecordsTest, ContentAndBroadcastMarks) {
  Block b;
  EXPECT_FALSE(block_has_content(b));
  b.state_root = std::string(64, '0');
  EXPECT_FALSE(block_has_content(b));
  b.state_root = "ab";
  EXPECT_TRUE(block_has_content(b));
  b.is_snapshot_stub = true;
  EXPECT_FALSE(block_has_content(b));
  BroadcastedBlocks set;
  EXPECT_TRUE(mark_broadcasted(set, "x"));
  EXPECT_FALSE(mark_broadcasted(set, "x"));
  record_proposal_parent(3, "child", "parent");
  EXPECT_EQ(PROPOSAL_PARENTS().get("child")->parent_hash, "parent");
}

TEST(ProposalRecordsTest, ParentIndexSkipsEmptyTextsAndPrunesOldSlotsWhenLarge) {
  ProposalParents& parents = PROPOSAL_PARENTS();
  parents.clear();
  record_proposal_parent(1, "", "parent");
  record_proposal_parent(1, "orphan", "");
  EXPECT_TRUE(parents.empty());
  // At the limit nothing goes; one entry more drops those more than 4,096 slots below it.
  for (std::uint64_t i = 0; i < kProposalParentsPruneAbove; ++i) {
    record_proposal_parent(i, "h" + std::to_string(i), "p");
  }
  EXPECT_EQ(parents.size(), kProposalParentsPruneAbove);
  record_proposal_parent(20'000, "new", "p");
  // Slots 15,904 (20,000 - 4,096) and above stay.
  EXPECT_EQ(parents.size(), 16'384u - 15'904u + 1u);
  EXPECT_FALSE(parents.get("h15903"));
  EXPECT_TRUE(parents.get("h15904"));
  EXPECT_TRUE(parents.get("new"));
  parents.clear();
}

}  // namespace
}  // namespace velta::blockchain::production
