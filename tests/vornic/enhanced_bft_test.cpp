// The tower's lockout rule, root moves and disk record.
#include <gtest/gtest.h>

#include "testing/captured_log.hpp"
#include "vornic/enhanced_bft.hpp"

namespace velta::vornic {
namespace {

Hash32 tower_test_hash(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}
const MigrationAuthorizer kRefuse = [](const Hash32&) { return false; };

TEST(TowerLockout, PowersOfTwoCappedHalvedInSurgeAtLeastOne) {
  struct Case {
    std::size_t depth;
    bool surge;
    std::uint64_t lockout;
  };
  for (const Case& c : {Case{0, false, 1}, Case{1, false, 2}, Case{5, false, 32}, Case{13, false, 8192},
                        Case{64, false, 8192}, Case{1000, false, 8192}, Case{0, true, 1}, Case{1, true, 1},
                        Case{2, true, 2}, Case{13, true, 4096}, Case{200, true, 4096}}) {
    EXPECT_EQ(tower_lockout(c.depth, c.surge), c.lockout) << c.depth << " " << c.surge;
  }
}

TEST(TowerCheckVote, EmptyTowerAcceptsAnyParentAndEntersSurgeAtGap21) {
  VornicTower tower;
  auto lockout = tower.tower_check_vote(21, tower_test_hash(1), tower_test_hash(9), kRefuse);
  ASSERT_TRUE(lockout);
  EXPECT_EQ(*lockout, 1u);
  EXPECT_TRUE(tower.surge_mode);
  EXPECT_EQ(tower.counters.surge_entries, 1u);
  EXPECT_EQ(tower.last_vote_slot, 21u);
  ASSERT_EQ(tower.votes.size(), 1u);
  EXPECT_EQ(tower.votes[0].confirmation_count, 1u);
  EXPECT_EQ(tower.votes[0].weight, 1.0);
  // A gap below 6 leaves surge mode: depth 1 gives 2 again.
  auto next = tower.tower_check_vote(22, tower_test_hash(2), tower_test_hash(1), kRefuse);
  ASSERT_TRUE(next);
  EXPECT_FALSE(tower.surge_mode);
  EXPECT_EQ(*next, 2u);
}

TEST(TowerCheckVote, RefusalsAndIdempotentRevote) {
  test_support::CapturedLog log;
  VornicTower tower;
  ASSERT_TRUE(tower.tower_check_vote(5, tower_test_hash(1), tower_test_hash(0), kRefuse));
  ASSERT_TRUE(tower.tower_check_vote(6, tower_test_hash(2), tower_test_hash(1), kRefuse));
  // Same slot and hash: the stored lockout, nothing appended.
  auto again = tower.tower_check_vote(6, tower_test_hash(2), tower_test_hash(7), kRefuse);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(tower.votes.size(), 2u);
  // Same slot, other hash.
  auto conflict = tower.tower_check_vote(6, tower_test_hash(3), tower_test_hash(1), kRefuse);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "Lockout violation: Already voted for slot 6 >= new slot 6");
  EXPECT_EQ(tower.consecutive_violations, 1u);
  EXPECT_EQ(log.count("[VORNIC SAFETY] Rejected vote for slot 6"), 1u);
  // Stale slot and a slot at the root leave the violation count alone.
  EXPECT_EQ(tower.tower_check_vote(4, tower_test_hash(4), tower_test_hash(0), kRefuse).error(),
            "stale slot 4 < last_vote_slot 6");
  tower.root_slot = 3;
  EXPECT_EQ(tower.tower_check_vote(3, tower_test_hash(4), tower_test_hash(0), kRefuse).error(),
            "Slot 3 is <= root slot 3");
  EXPECT_EQ(tower.consecutive_violations, 1u);
  // A vote off the newest voted block, with no authoriser, however far ahead.
  auto off = tower.tower_check_vote(6000, tower_test_hash(5), tower_test_hash(9), MigrationAuthorizer{});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Lockout violation: candidate parent 0909090909090909090909090909090909090909090909090909090909090909"
            " does not extend locked vote 0202020202020202020202020202020202020202020202020202020202020202 at slot 6");
  EXPECT_EQ(tower.consecutive_violations, 2u);
  // A good vote resets the count.
  ASSERT_TRUE(tower.tower_check_vote(7, tower_test_hash(6), tower_test_hash(2), kRefuse));
  EXPECT_EQ(tower.consecutive_violations, 0u);
}

TEST(TowerCheckVote, RootedEmptyTowerNeedsTheRootAsParent) {
  VornicTower tower;
  tower.root_slot = 10;
  tower.root_hash = tower_test_hash(8);
  tower.last_vote_slot = 10;
  EXPECT_EQ(tower.tower_check_vote(11, tower_test_hash(1), tower_test_hash(2), kRefuse).error(),
            "Lockout violation: candidate parent 0202020202020202020202020202020202020202020202020202020202020202 does "
            "not extend finalized root 0808080808080808080808080808080808080808080808080808080808080808 at slot 10");
  EXPECT_TRUE(tower.tower_check_vote(11, tower_test_hash(1), tower_test_hash(8), kRefuse));
}

TEST(TowerCheckVote, AuthorisedMigrationEmptiesTheTower) {
  VornicTower tower;
  for (std::uint64_t s = 1; s <= 4; ++s) {
    ASSERT_TRUE(tower.tower_check_vote(s, tower_test_hash(s), tower_test_hash(s - 1), kRefuse));
  }
  Hash32 asked{};
  auto lockout = tower.tower_check_vote(5, tower_test_hash(50), tower_test_hash(40), [&](const Hash32& h) {
    asked = h;
    return true;
  });
  ASSERT_TRUE(lockout);
  EXPECT_EQ(asked, tower_test_hash(50));
  EXPECT_EQ(*lockout, 1u);
  ASSERT_EQ(tower.votes.size(), 1u);
  EXPECT_EQ(tower.votes.back().block_hash, tower_test_hash(50));
  EXPECT_EQ(tower.counters.lockout_migrations, 1u);
}

TEST(TowerCheckVote, ThirtyThirdVoteDropsTheOldestAndLockoutsStopAt8192) {
  VornicTower tower;
  std::vector<std::uint64_t> lockouts;
  for (std::uint64_t s = 1; s <= 33; ++s) {
    auto l = tower.tower_check_vote(s, tower_test_hash(static_cast<std::uint8_t>(s)),
                                    tower_test_hash(static_cast<std::uint8_t>(s - 1)), kRefuse);
    ASSERT_TRUE(l) << s;
    lockouts.push_back(*l);
  }
  EXPECT_EQ(lockouts[13], 8192u);
  EXPECT_EQ(lockouts[12], 4096u);
  EXPECT_EQ(lockouts[32], 8192u);
  EXPECT_EQ(tower.votes.size(), 32u);
  EXPECT_EQ(tower.votes.front().slot, 2u);
  EXPECT_EQ(tower.counters.accepted_votes, 33u);
  // Fork entries older than the horizon of 100 slots go; the newest weighs most or ties.
  EXPECT_EQ(tower.fork_tracker.forks.size(), 33u);
  ASSERT_TRUE(tower.tower_check_vote(133, tower_test_hash(200), tower_test_hash(33), kRefuse));
  EXPECT_EQ(tower.fork_tracker.forks.size(), 1u);
  EXPECT_EQ(tower.fork_tracker.heaviest_fork, tower_test_hash(200));
}

TEST(TowerRoot, AdvanceReRootAndRefusals) {
  VornicTower tower;
  for (std::uint64_t s = 1; s <= 4; ++s) {
    ASSERT_TRUE(tower.tower_check_vote(s, tower_test_hash(s), tower_test_hash(s - 1), kRefuse));
  }
  tower.consecutive_violations = 3;
  // To a voted block: only newer votes stay.
  ASSERT_TRUE(tower.advance_tower_root(2, tower_test_hash(2)));
  ASSERT_EQ(tower.votes.size(), 2u);
  EXPECT_EQ(tower.votes.front().slot, 3u);
  EXPECT_EQ(tower.last_vote_slot, 4u);
  EXPECT_EQ(tower.consecutive_violations, 0u);
  // Same root: fine; other hash, lower slot, zero hash: refused.
  EXPECT_TRUE(tower.advance_tower_root(2, tower_test_hash(2)));
  EXPECT_EQ(tower.advance_tower_root(2, tower_test_hash(7)).error(), "conflicting finalized root at slot 2");
  EXPECT_EQ(tower.advance_tower_root(1, tower_test_hash(1)).error(), "finalized root regression 1 < 2");
  EXPECT_EQ(tower.advance_tower_root(9, Hash32{}).error(), "refusing zero finalized root hash");
  // To a block never voted for: the tower empties.
  ASSERT_TRUE(tower.advance_tower_root(10, tower_test_hash(77)));
  EXPECT_TRUE(tower.votes.empty());
  EXPECT_EQ(tower.last_vote_slot, 10u);
  EXPECT_EQ(tower.root_hash, tower_test_hash(77));
  // Re-root backwards.
  ASSERT_TRUE(tower.tower_check_vote(11, tower_test_hash(11), tower_test_hash(77), kRefuse));
  ASSERT_TRUE(tower.reroot_tower(5, tower_test_hash(55)));
  EXPECT_EQ(tower.root_slot, 5u);
  EXPECT_EQ(tower.last_vote_slot, 5u);
  EXPECT_TRUE(tower.votes.empty());
  EXPECT_EQ(tower.counters.reroots, 1u);
  EXPECT_EQ(tower.reroot_tower(6, Hash32{}).error(), "refusing zero quorum checkpoint hash");
  EXPECT_EQ(tower.root_slot, 5u);
}

TEST(TowerDiskState, RoundTripsAndHasTheDocumentedSize) {
  VornicTower empty;
  auto bytes = encode_tower_disk_state(tower_to_disk_state(empty));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 110u);

  VornicTower tower;
  for (std::uint64_t s = 1; s <= 3; ++s) {
    ASSERT_TRUE(tower.tower_check_vote(s, tower_test_hash(s), tower_test_hash(s - 1), kRefuse));
  }
  tower.counters.reserved_counter = 42;
  auto encoded = encode_tower_disk_state(tower_to_disk_state(tower));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), 110u + 68 * 3 + 60 * 3 + 32);
  auto decoded = decode_tower_disk_state(*encoded);
  ASSERT_TRUE(decoded);
  VornicTower restored;
  restore_tower_from_disk_state(restored, *decoded);
  EXPECT_EQ(tower_to_disk_state(restored).votes, tower_to_disk_state(tower).votes);
  EXPECT_EQ(restored.fork_tracker.forks.size(), 3u);
  EXPECT_EQ(restored.fork_tracker.heaviest_fork, tower.fork_tracker.heaviest_fork);
  EXPECT_EQ(restored.counters, tower.counters);
  EXPECT_FALSE(decode_tower_disk_state(ByteView(*encoded).first(encoded->size() - 1)));
}

}  // namespace
}  // namespace velta::vornic
