#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "consensus/fork_choice.hpp"
#include "consensus/support.hpp"
#include "testing/captured_log.hpp"

namespace velta::consensus {
namespace {

using test_support::CapturedLog;
using util::log::Level;

using namespace testing;

TEST(ForkChoice, NewTreeHoldsTheGenesisAsRootAndHead) {
  ForkChoice fc(kGenesis);
  EXPECT_EQ(fc.root_hash(), kGenesis);
  EXPECT_EQ(fc.head_hash(), kGenesis);
  EXPECT_EQ(fc.nodes().at(kGenesis).status, kRootNodeStatus);
  EXPECT_TRUE(fc.parents().empty());
  EXPECT_TRUE(fc.is_ancestor(kGenesis, kGenesis));
  EXPECT_FALSE(fc.is_ancestor(hx(5), kGenesis));
  EXPECT_FALSE(fc.is_ancestor(zero_hash(), zero_hash()));
  EXPECT_EQ(fc.canonical_chain(), std::vector<std::string>{kGenesis});
}

TEST(ForkChoice, RefusedBlocks) {
  ForkChoice fc(kGenesis);
  auto foreign = fc.add_block(hx(1), kGenesis, 0, 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), fmt::format("Rejected foreign genesis block {} (our genesis: {})", hx(1).substr(0, 8),
                                         kGenesis.substr(0, 8)));
  EXPECT_FALSE(fc.parents().contains(hx(1)));

  auto orphan = fc.add_block(hx(2), hx(3), 7, 0);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "Parent block " + hx(3) + " not found");
  EXPECT_FALSE(fc.nodes().contains(hx(2)));
  EXPECT_EQ(fc.parents().at(hx(2)), hx(3));  // the early link stays

  // A parentless block goes in but is never reached from the root.
  ASSERT_TRUE(fc.add_block(hx(4), zero_hash(), 9, 0));
  EXPECT_TRUE(fc.nodes().contains(hx(4)));
  EXPECT_EQ(fc.head_hash(), kGenesis);

  auto weightless = fc.add_vote_weight(hx(99), 5, std::nullopt);
  ASSERT_FALSE(weightless);
  EXPECT_EQ(weightless.error(), "Block " + hx(99) + " not found in fork choice");
}

TEST(ForkChoice, SingleChildOfTheHeadBecomesHeadAtOnceASecondChildRecomputes) {
  CapturedLog log;
  ForkChoice fc(kGenesis);
  ASSERT_TRUE(fc.add_block(hx(1), kGenesis, 1, 0));
  EXPECT_EQ(fc.head_hash(), hx(1));
  EXPECT_EQ(log.count("New canonical head"), 0u);

  ASSERT_TRUE(fc.add_block(hx(2), kGenesis, 2, 0));  // greater slot wins at equal weight
  EXPECT_EQ(fc.head_hash(), hx(2));
  EXPECT_TRUE(log.has("New canonical head: " + hx(2).substr(0, 8) + " (slot 2)", Level::info));
}

TEST(ForkChoice, HeadTieBreaks) {
  struct Case {
    const char* name;
    std::uint64_t slot_x, slot_y, weight_x, weight_y;
    std::string expected;
  };
  const std::string x = hx(0xb), y = hx(0xa);  // y sorts first
  const std::vector<Case> cases = {
      {"heavier wins", 5, 9, 10, 3, x},
      {"later slot wins at equal weight", 9, 5, 4, 4, x},
      {"smaller hash wins at equal weight and slot", 5, 5, 4, 4, y},
  };
  for (const auto& c : cases) {
    ForkChoice fc(kGenesis);
    ASSERT_TRUE(fc.add_block(x, kGenesis, c.slot_x, 0));
    ASSERT_TRUE(fc.add_block(y, kGenesis, c.slot_y, 0));
    if (c.weight_x) {
      ASSERT_TRUE(fc.add_vote_weight(x, c.weight_x, std::nullopt));
    }
    if (c.weight_y) {
      ASSERT_TRUE(fc.add_vote_weight(y, c.weight_y, std::nullopt));
    }
    EXPECT_EQ(fc.head_hash(), c.expected) << c.name;
    EXPECT_EQ(fc.nodes().at(kGenesis).weight, c.weight_x + c.weight_y) << c.name;
  }
}

TEST(ForkChoice, VoteWeightGoesToTheBlockAndItsAncestorsOnly) {
  ForkChoice fc(kGenesis);
  ASSERT_TRUE(fc.add_block(hx(1), kGenesis, 1, 0));
  ASSERT_TRUE(fc.add_block(hx(2), hx(1), 2, 0));
  ASSERT_TRUE(fc.add_block(hx(3), hx(1), 3, 0));
  ASSERT_TRUE(fc.add_vote_weight(hx(2), 7, vid(1)));
  ASSERT_TRUE(fc.add_vote_weight(hx(2), 7, vid(1)));  // no de-duplication here
  EXPECT_EQ(fc.nodes().at(hx(2)).weight, 14u);
  EXPECT_EQ(fc.nodes().at(hx(1)).weight, 14u);
  EXPECT_EQ(fc.nodes().at(kGenesis).weight, 14u);
  EXPECT_EQ(fc.nodes().at(hx(3)).weight, 0u);
  EXPECT_EQ(fc.vote_states().at(vid(1)).confirmation_count, 1u);
  EXPECT_EQ(fc.head_hash(), hx(2));
  // Voting for an ancestor is allowed at once and resets the count.
  ASSERT_TRUE(fc.add_vote_weight(hx(1), 1, vid(1)));
  EXPECT_EQ(fc.vote_states().at(vid(1)).confirmation_count, 0u);
  EXPECT_EQ(fc.weighted_node_count(), 3u);
}

// Main chain m1..m6 at slots 100..105; side blocks hang off the genesis at any slot.
class ForkChoiceLockout : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string parent = kGenesis;
    for (std::uint64_t i = 1; i <= 6; ++i) {
      ASSERT_TRUE(fc.add_block(main(i), parent, 99 + i, 0));
      parent = main(i);
    }
  }
  static std::string main(std::uint64_t i) { return hx(0x100 + i); }
  std::string side(std::uint64_t slot) {
    const std::string h = hx(0x10000 + slot);
    if (!fc.nodes().contains(h)) {
      EXPECT_TRUE(fc.add_block(h, kGenesis, slot, 0));
    }
    return h;
  }
  ForkChoice fc{kGenesis};
  const ValidatorId v = vid(9);
};

TEST_F(ForkChoiceLockout, CountZeroLocksTwoSlotsInBothRules) {
  ASSERT_TRUE(fc.add_vote_weight(main(1), 5, v));  // slot 100, count 0
  auto switch_early = fc.check_vote_switch(v, side(101));
  ASSERT_FALSE(switch_early);
  EXPECT_EQ(switch_early.error(), "lockout: fork switch within 2-slot lockout (1 slots since last vote at slot 100)");
  EXPECT_TRUE(fc.check_vote_switch(v, side(102)));

  CapturedLog log;
  auto refused = fc.add_vote_weight(side(101), 5, v);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Lockout violation: fork switch within 2-slot lockout (1 slots since last vote on " + main(1).substr(0, 8) + ")");
  EXPECT_TRUE(log.has("LOCKOUT VIOLATION: validator 0909090909090909 tried to switch forks within 2 slot lockout "
                      "(1 slots since last vote)",
                      Level::warn));
  EXPECT_EQ(fc.nodes().at(side(101)).weight, 0u);
  EXPECT_EQ(fc.vote_states().at(v).last_voted_hash, main(1));
  EXPECT_TRUE(fc.add_vote_weight(side(102), 5, v));
  EXPECT_EQ(fc.vote_states().at(v).confirmation_count, 0u);
}

TEST_F(ForkChoiceLockout, CountFiveLocksSixteenSlotsForWeightAndSixtyFourForTheSwitchCheck) {
  for (std::uint64_t i = 1; i <= 6; ++i) ASSERT_TRUE(fc.add_vote_weight(main(i), 5, v));
  ASSERT_EQ(fc.vote_states().at(v).confirmation_count, 5u);
  ASSERT_EQ(fc.vote_states().at(v).last_voted_slot, 105u);

  struct Case {
    std::uint64_t slot;
    bool switch_ok;
  };
  for (const Case c : {Case{120, false}, Case{168, false}, Case{169, true}}) {
    EXPECT_EQ(bool(fc.check_vote_switch(v, side(c.slot))), c.switch_ok) << c.slot;
  }
  auto refused = fc.add_vote_weight(side(120), 1, v);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("within 16-slot lockout (15 slots"), std::string::npos) << refused.error();
  EXPECT_TRUE(fc.add_vote_weight(side(121), 1, v));
}

TEST_F(ForkChoiceLockout, SwitchCheckRefusals) {
  ASSERT_TRUE(fc.add_vote_weight(main(6), 5, v));  // slot 105
  const std::string same_slot_child = hx(0x999);
  ASSERT_TRUE(fc.add_block(same_slot_child, main(6), 105, 0));
  auto flat = fc.check_vote_switch(v, same_slot_child);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), "non-monotonic extension: slot 105 <= last vote slot 105");
  EXPECT_FALSE(fc.check_vote_switch(v, main(6)));  // the same block is no extension either

  // A switch to a lower slot counts 0 slots since the last vote: always within the lockout.
  auto lower = fc.check_vote_switch(v, side(90));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), "lockout: fork switch within 2-slot lockout (0 slots since last vote at slot 105)");

  auto unknown = fc.check_vote_switch(v, hx(0x4242));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "candidate block " + hx(0x4242).substr(0, 8) + " unknown to fork choice");
  EXPECT_TRUE(fc.check_vote_switch(vid(1), side(90)));  // no vote state
}

TEST(ForkChoice, RebuildKeepsTheLastLinkedSegment) {
  ForkChoice fc(kGenesis);
  const ValidatorId kept = vid(1), dropped = vid(2);
  ASSERT_TRUE(fc.add_block(hx(0xa), kGenesis, 1, 0));
  ASSERT_TRUE(fc.add_vote_weight(hx(0xa), 1, dropped));
  const std::vector<ChainLink> blocks = {
      {hx(0xa), kGenesis, 1}, {hx(0xb), hx(0xa), 2}, {hx(0xc), hx(0x77), 3}, {hx(0xd), hx(0xc), 4}};
  ASSERT_TRUE(fc.add_block(hx(0xb), hx(0xa), 2, 0));
  ASSERT_TRUE(fc.add_block(hx(0x77), hx(0xb), 2, 0));
  ASSERT_TRUE(fc.add_block(hx(0xc), hx(0x77), 3, 0));
  ASSERT_TRUE(fc.add_vote_weight(hx(0xc), 1, kept));

  EXPECT_EQ(fc.rebuild_from_blocks(blocks, 50), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  EXPECT_EQ(fc.root_hash(), hx(0xc));
  EXPECT_EQ(fc.head_hash(), hx(0xd));
  EXPECT_EQ(fc.nodes().size(), 2u);
  EXPECT_EQ(fc.nodes().at(hx(0xc)).status, kRootNodeStatus);
  EXPECT_EQ(fc.genesis_hash(), kGenesis);
  EXPECT_TRUE(fc.vote_states().contains(kept));
  EXPECT_FALSE(fc.vote_states().contains(dropped));
  EXPECT_EQ(fc.canonical_chain(), (std::vector<std::string>{hx(0xc), hx(0xd)}));
  EXPECT_EQ(fc.rebuild_from_blocks({}, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// A 20,000-node tree: a heavy canonical chain of 100 blocks (slots 1..100) and 19,899 side
// blocks in chains off its blocks below the tip, 1,000 of them old (slots 5,000..5,999), the rest from slot 21,000 on.
const ForkChoice& twenty_thousand_node_tree() {
  static const ForkChoice tree = [] {
    ForkChoice fc(kGenesis);
    std::vector<std::string> canonical{kGenesis};
    for (std::uint64_t i = 1; i <= 100; ++i) {
      canonical.push_back(hx(i));
      EXPECT_TRUE(fc.add_block(hx(i), canonical[i - 1], i, 0));
    }
    EXPECT_TRUE(fc.add_vote_weight(hx(100), 1, std::nullopt));
    for (std::uint64_t i = 0; i < 20000 - canonical.size(); ++i) {
      const std::uint64_t slot = i < 1000 ? 5000 + i : 20000 + i;
      const std::string parent = i % 200 == 0 ? canonical[1 + (i / 200) % 99] : hx(0x100000 + i - 1);
      EXPECT_TRUE(fc.add_block(hx(0x100000 + i), parent, slot, 0));
    }
    return fc;
  }();
  return tree;
}

TEST(ForkChoice, PruneDropsOldSideForksThenTheOldestBeyondTheHardCap) {
  struct Case {
    std::uint64_t prune_slot;
    std::size_t nodes_left;
    std::uint64_t lowest_side_slot_left;
  };
  // Slot 50: horizon 0, the cap alone takes the 3,616 oldest side blocks (the 1,000 old ones
  // and 2,616 more). Slot 10,100: the 1,000 below the horizon, then 3,616 more by the cap.
  for (const Case c : {Case{50, 16384, 21000 + 2616}, Case{10100, 15384, 21000 + 3616}}) {
    ForkChoice fc = twenty_thousand_node_tree();
    ASSERT_EQ(fc.nodes().size(), 20000u);
    ASSERT_EQ(fc.head_hash(), hx(100));
    CapturedLog log;
    fc.prune_fork_tree(c.prune_slot);
    EXPECT_EQ(fc.nodes().size(), c.nodes_left) << c.prune_slot;
    EXPECT_TRUE(log.has("[FORK CHOICE] Hard cap: pruning 3616 extra forks (tree was 20000 entries)", Level::warn));
    std::uint64_t lowest = UINT64_MAX;
    for (const auto& [hash, node] : fc.nodes()) {
      if (node.slot > 100) lowest = std::min(lowest, node.slot);
    }
    EXPECT_EQ(lowest, c.lowest_side_slot_left) << c.prune_slot;
    EXPECT_EQ(fc.canonical_chain().size(), 101u);
    EXPECT_EQ(fc.head_hash(), hx(100));
    EXPECT_EQ(fc.root_hash(), kGenesis);
    for (const auto& [parent, kids] : fc.children()) {
      for (const auto& kid : kids) EXPECT_TRUE(fc.nodes().contains(kid));
    }
  }
}

TEST(ForkChoice, AncestorWalkStopsAtTenThousandLinksWithOneWarningPerCall) {
  ForkChoice fc(kGenesis);
  std::string parent = kGenesis;
  for (std::uint64_t i = 1; i <= 10001; ++i) {
    ASSERT_TRUE(fc.add_block(hx(i), parent, i, 0));
    parent = hx(i);
  }
  CapturedLog log;
  EXPECT_TRUE(fc.is_ancestor(hx(1), hx(10001)));  // 10,000 links up
  EXPECT_EQ(log.count("is_ancestor depth limit"), 0u);
  EXPECT_FALSE(fc.is_ancestor(kGenesis, hx(10001)));
  EXPECT_FALSE(fc.is_ancestor(kGenesis, hx(10001)));
  EXPECT_EQ(log.count("[FORK CHOICE] is_ancestor depth limit (10000) reached — assuming not ancestor"), 2u);
}

TEST(ForkChoice, ARelinkedBlockThatClosesACycleDoesNotHangTheWalks) {
  ForkChoice fc(kGenesis);
  ASSERT_TRUE(fc.add_block(hx(0xa), kGenesis, 1, 0));
  ASSERT_TRUE(fc.add_block(hx(0xb), hx(0xa), 2, 0));
  // Re-adding A under B replaces A's link: A -> B -> A.
  ASSERT_TRUE(fc.add_block(hx(0xa), hx(0xb), 1, 0));
  CapturedLog log;
  EXPECT_TRUE(fc.add_vote_weight(hx(0xb), 3, std::nullopt));
  EXPECT_EQ(log.count("add_vote_weight walk stopped after"), 1u);
  fc.update_head();
  EXPECT_EQ(log.count("update_head walk stopped after"), 1u);
  EXPECT_FALSE(fc.canonical_chain().empty());
  EXPECT_EQ(log.count("canonical_chain walk stopped after"), 1u);
  fc.prune_fork_tree(1000);
}

TEST(ForkChoice, ReaddingABlockResetsItsWeightAndListsItTwice) {
  ForkChoice fc(kGenesis);
  ASSERT_TRUE(fc.add_block(hx(1), kGenesis, 1, 0));
  ASSERT_TRUE(fc.add_vote_weight(hx(1), 4, std::nullopt));
  ASSERT_TRUE(fc.add_block(hx(1), kGenesis, 1, 0));
  EXPECT_EQ(fc.nodes().at(hx(1)).weight, 0u);
  EXPECT_EQ(fc.children().at(kGenesis), (std::vector<std::string>{hx(1), hx(1)}));
}

}  // namespace
}  // namespace velta::consensus
