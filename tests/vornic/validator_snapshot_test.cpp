#include <gtest/gtest.h>

#include "staking/min_stake.hpp"
#include "testing/captured_log.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::vornic {
namespace {

SharedValidatorSnapshot snapshot_of_epoch(std::uint64_t epoch) {
  genesis::ValidatorSet set;
  set.epoch = epoch;
  return build_validator_snapshot(set);
}

TEST(ValidatorSnapshot, TotalCountsOnlyEligibleStakes) {
  const std::uint64_t min = staking::min_validator_stake();
  genesis::ValidatorSet set;
  set.validators.resize(2);
  set.validators[0].stake = min;
  set.validators[1].stake = min - 1;
  set.epoch = 4;
  auto snapshot = build_validator_snapshot(set);
  EXPECT_EQ(snapshot->validators->size(), 2u);
  EXPECT_EQ(snapshot->total_stake, min);
  EXPECT_EQ(snapshot->epoch, 4u);
}

TEST(ValidatorSnapshotChannel, PublicationsWithoutSubscribersAreDropped) {
  ValidatorSnapshotSlot slot;
  test_support::CapturedLog log("debug");
  EXPECT_FALSE(slot.channel());
  slot.publish(snapshot_of_epoch(1));  // creates the channel silently
  ASSERT_TRUE(slot.channel());
  EXPECT_EQ(slot.channel()->current()->epoch, 1u);
  EXPECT_TRUE(log.lines().empty());

  slot.publish(snapshot_of_epoch(2));  // nobody watches: dropped
  EXPECT_EQ(slot.channel()->current()->epoch, 1u);
  EXPECT_EQ(log.count("[VALIDATOR SNAPSHOT] No active watchers: channel closed"), 1u);

  {
    auto subscriber = slot.watch(snapshot_of_epoch(3));  // no live subscriber at the publication
    EXPECT_EQ(subscriber.borrow()->epoch, 1u);
    EXPECT_FALSE(subscriber.has_changed());
    EXPECT_EQ(slot.channel()->live_subscribers(), 1u);
    slot.publish(snapshot_of_epoch(5));
    EXPECT_TRUE(subscriber.has_changed());
    EXPECT_EQ(subscriber.borrow_and_update()->epoch, 5u);
    auto second = slot.watch(snapshot_of_epoch(6));  // a live subscriber: accepted
    EXPECT_EQ(second.borrow()->epoch, 6u);
    EXPECT_TRUE(subscriber.has_changed());
  }
  EXPECT_EQ(slot.channel()->live_subscribers(), 0u);
  slot.publish(snapshot_of_epoch(7));
  EXPECT_EQ(slot.channel()->current()->epoch, 6u);
}

TEST(ValidatorSnapshotChannel, FirstWatchCreatesTheChannelWithItsSnapshot) {
  ValidatorSnapshotSlot slot;
  auto subscriber = slot.watch(snapshot_of_epoch(9));
  EXPECT_EQ(subscriber.borrow()->epoch, 9u);
}

}  // namespace
}  // namespace velta::vornic
