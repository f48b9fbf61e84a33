#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "metrics/metrics.hpp"
#include "staking/min_stake.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "vornic/domain_tags.hpp"
#include "vornic/leader.hpp"
#include "vornic/published_leaders.hpp"

namespace velta::vornic {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;

const std::uint64_t kLeaderTestMin = staking::min_validator_stake();

LeaderKey leader_key_of(std::uint8_t first) {
  LeaderKey k{};
  k.fill(0x11);
  k[0] = first;
  return k;
}

genesis::ValidatorInfo leader_validator(std::uint8_t first, std::uint64_t stake) {
  genesis::ValidatorInfo v;
  v.public_key = leader_key_of(first);
  v.stake = stake;
  return v;
}

// A real Ed25519 key (the published path checks the point).
LeaderKey leader_point_key(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
}

std::optional<std::uint64_t> g_manager_slot;
std::optional<std::uint64_t> leader_test_manager_slot() { return g_manager_slot; }

class LeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_manager_slot = 1;
    set_leader_slot_manager_reader(&leader_test_manager_slot);
    published_schedule_cache().clear();
    reset_validator_set_stability();
  }
  void TearDown() override {
    set_leader_slot_manager_reader(nullptr);
    published_schedule_cache().clear();
  }
  ScopedEnv env_{{"VELTA_RR_SLOTS_PER_LEADER", std::nullopt},
                 {"VELTA_STAKE_WEIGHTED_LEADER_FROM_SLOT", std::nullopt},
                 {"VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT", std::nullopt},
                 {"VELTA_ENABLE_LEADER_LAG_GUARD", std::nullopt}};
};

TEST_F(LeaderTest, EligibilityAndOrderFollowStakeAndKeyBytes) {
  // Input order is not key order; one stake unit below the minimum and a zero stake drop out.
  std::vector<genesis::ValidatorInfo> set = {leader_validator(0xC0, kLeaderTestMin), leader_validator(0x01, kLeaderTestMin - 1), leader_validator(0x80, kLeaderTestMin),
                                             leader_validator(0x02, 0), leader_validator(0x40, kLeaderTestMin + 5)};
  auto eligible = eligible_validators(set);
  ASSERT_EQ(eligible.size(), 3u);
  EXPECT_EQ(eligible[0].key[0], 0x40);
  EXPECT_EQ(eligible[1].key[0], 0x80);
  EXPECT_EQ(eligible[2].key[0], 0xC0);
}

TEST_F(LeaderTest, RulesByValidatorCount) {
  const std::vector<genesis::ValidatorInfo> three = {leader_validator(0x30, kLeaderTestMin), leader_validator(0x10, kLeaderTestMin), leader_validator(0x20, kLeaderTestMin)};
  const std::vector<genesis::ValidatorInfo> two = {leader_validator(0x90, kLeaderTestMin), leader_validator(0x70, kLeaderTestMin)};
  const std::vector<genesis::ValidatorInfo> one = {leader_validator(0x55, kLeaderTestMin)};
  struct Case {
    const char* what;
    const std::vector<genesis::ValidatorInfo>* set;
    std::optional<std::string> rr;
    std::uint64_t slot;
    std::uint8_t leader;
    LeaderSelectionMode mode;
  };
  const Case cases[] = {
      {"three, window 0", &three, std::nullopt, 0, 0x10, LeaderSelectionMode::RoundRobin},
      {"three, end of window 0", &three, std::nullopt, 11, 0x10, LeaderSelectionMode::RoundRobin},
      {"three, window 1", &three, std::nullopt, 12, 0x20, LeaderSelectionMode::RoundRobin},
      {"three, window 2", &three, std::nullopt, 35, 0x30, LeaderSelectionMode::RoundRobin},
      {"three, window 3 wraps", &three, std::nullopt, 36, 0x10, LeaderSelectionMode::RoundRobin},
      {"three, rr 0 gives 12", &three, "0", 12, 0x20, LeaderSelectionMode::RoundRobin},
      {"three, rr abc gives 12", &three, "abc", 12, 0x20, LeaderSelectionMode::RoundRobin},
      {"three, rr ' 8' gives 12", &three, " 8", 8, 0x10, LeaderSelectionMode::RoundRobin},
      {"three, rr -3 gives 12", &three, "-3", 12, 0x20, LeaderSelectionMode::RoundRobin},
      {"three, rr +8", &three, "+8", 8, 0x20, LeaderSelectionMode::RoundRobin},
      {"two, even slot", &two, std::nullopt, 10, 0x70, LeaderSelectionMode::TwoValidator},
      {"two, odd slot", &two, "+100", 11, 0x90, LeaderSelectionMode::TwoValidator},
      {"one", &one, std::nullopt, 7, 0x55, LeaderSelectionMode::Single},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv rr("VELTA_RR_SLOTS_PER_LEADER", c.rr);
    auto d = select_leader_for_slot(c.slot, *c.set, leader_key_of(0xEE));
    ASSERT_TRUE(d.leader);
    EXPECT_EQ((*d.leader)[0], c.leader);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(expected_leader_for_slot(c.slot, *c.set), d.leader);
    EXPECT_FALSE(d.is_self);
  }
}

TEST_F(LeaderTest, SelfIndexAndSingleValidatorMarker) {
  const std::vector<genesis::ValidatorInfo> one = {leader_validator(0x55, kLeaderTestMin)};
  auto mine = select_leader_for_slot(3, one, leader_key_of(0x55));
  EXPECT_TRUE(mine.is_self);
  EXPECT_EQ(mine.self_index, 0u);
  auto other = select_leader_for_slot(3, one, leader_key_of(0x56));
  EXPECT_FALSE(other.is_self);
  EXPECT_EQ(other.self_index, UINT64_MAX);

  const std::vector<genesis::ValidatorInfo> two = {leader_validator(0x90, kLeaderTestMin), leader_validator(0x70, kLeaderTestMin)};
  auto d = select_leader_for_slot(3, two, leader_key_of(0x90));
  EXPECT_TRUE(d.is_self);
  EXPECT_EQ(d.leader_index, 1u);
  EXPECT_EQ(d.self_index, 1u);
  EXPECT_FALSE(select_leader_for_slot(3, two, leader_key_of(0x01)).self_index);
}

TEST_F(LeaderTest, EmptyListsGiveNoLeader) {
  CapturedLog log;
  auto d = select_leader_for_slot(9, {}, leader_key_of(1));
  EXPECT_FALSE(d.leader);
  EXPECT_EQ(d.eligible_count, 0u);
  EXPECT_EQ(d.total_count, 0u);
  EXPECT_EQ(d.mode, LeaderSelectionMode::StakeWeighted);
  EXPECT_EQ(log.count("[LEADER SELECTION] No consensus-eligible validators for slot 9 (min_stake not met)"), 1u);

  const std::vector<genesis::ValidatorInfo> poor = {leader_validator(1, kLeaderTestMin - 1)};
  auto p = select_leader_for_slot(9, poor, leader_key_of(1));
  EXPECT_FALSE(p.leader);
  EXPECT_EQ(p.total_count, 1u);
  EXPECT_FALSE(expected_leader_for_slot(9, poor));
}

TEST_F(LeaderTest, RotationGuard) {
  const std::vector<genesis::ValidatorInfo> one = {leader_validator(0x55, kLeaderTestMin)};
  CapturedLog log;
  g_manager_slot = std::nullopt;
  EXPECT_TRUE(select_leader_for_slot(1, one, leader_key_of(1)).leader);
  EXPECT_EQ(log.count("[ROTATION GUARD] No global slot manager, skipping lag check"), 1u);
  g_manager_slot = 0;
  EXPECT_TRUE(select_leader_for_slot(1, one, leader_key_of(1)).leader);
  EXPECT_EQ(log.count("[ROTATION GUARD] Global slot manager present but slot=0, skipping lag check"), 1u);

  g_manager_slot = 5000;
  EXPECT_TRUE(select_leader_for_slot(3999, one, leader_key_of(1)).leader);  // guard off
  ScopedEnv guard("VELTA_ENABLE_LEADER_LAG_GUARD", " Yes ");
  EXPECT_TRUE(select_leader_for_slot(4000, one, leader_key_of(1)).leader);
  auto refused = select_leader_for_slot(3999, one, leader_key_of(0x55));
  EXPECT_FALSE(refused.leader);
  EXPECT_FALSE(refused.is_self);
  EXPECT_EQ(refused.mode, LeaderSelectionMode::StakeWeighted);
  EXPECT_EQ(refused.eligible_count, 1u);
  EXPECT_EQ(log.count("[ROTATION GUARD] Rejecting stale leadership decision for slot 3999 (current=5000)"), 1u);
}

TEST_F(LeaderTest, StakeWeightedDraw) {
  std::vector<EligibleValidator> list = {{leader_key_of(1), 1}, {leader_key_of(2), 1}, {leader_key_of(3), 2}};
  const std::pair<unsigned, std::uint64_t> residues[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}};
  for (auto [r, position] : residues) EXPECT_EQ(stake_weighted_position(r, list), position) << r;
  EXPECT_EQ(stake_weighted_pick(7, {}), 0u);
  std::vector<EligibleValidator> zero = {{leader_key_of(1), 0}, {leader_key_of(2), 0}, {leader_key_of(3), 0}};
  EXPECT_EQ(stake_weighted_pick(7, zero), 1u);  // window mod n

  // Golden: the first 8 bytes of BLAKE3(tag || 5 LE) as a little-endian number, mod 4.
  std::vector<std::uint8_t> input(kLeaderDrawDomainTag.begin(), kLeaderDrawDomainTag.end());
  for (int i = 0; i < 8; ++i) input.push_back(i == 0 ? 5 : 0);
  const auto digest = crypto::blake3(input);
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | digest[i];
  EXPECT_EQ(x, 0x8e0202bca8393a8eULL);
  EXPECT_EQ(stake_weighted_pick(5, list), 2u);  // residue 2 of a stake sum of 4
}

TEST_F(LeaderTest, DrawActivationSlotAndSweepAgreement) {
  std::vector<genesis::ValidatorInfo> set;
  for (std::uint8_t i = 1; i <= 7; ++i) set.push_back(leader_validator(i * 16, kLeaderTestMin * i));
  ScopedEnv draw("VELTA_STAKE_WEIGHTED_LEADER_FROM_SLOT", "100");
  EXPECT_EQ(select_leader_for_slot(99, set, leader_key_of(0)).mode, LeaderSelectionMode::RoundRobin);
  EXPECT_EQ(select_leader_for_slot(100, set, leader_key_of(0)).mode, LeaderSelectionMode::StakeWeighted);
  for (std::uint64_t slot = 0; slot < 600; slot += 7) {
    auto d = select_leader_for_slot(slot, set, leader_key_of(0));
    ASSERT_EQ(expected_leader_for_slot(slot, set), d.leader) << slot;
    // One leader per window of 12 slots (compared within one rule).
    const std::uint64_t start = slot - slot % 12;
    if ((start >= 100) == (slot >= 100)) {
      EXPECT_EQ(expected_leader_for_slot(start, set), d.leader) << slot;
    }
  }
  ScopedEnv off("VELTA_STAKE_WEIGHTED_LEADER_FROM_SLOT", "0");
  EXPECT_EQ(select_leader_for_slot(1000, set, leader_key_of(0)).mode, LeaderSelectionMode::RoundRobin);
}

TEST_F(LeaderTest, LeaderChangesAreCounted) {
  const std::vector<genesis::ValidatorInfo> three = {leader_validator(0x30, kLeaderTestMin), leader_validator(0x10, kLeaderTestMin), leader_validator(0x20, kLeaderTestMin)};
  CapturedLog log;
  (void)select_leader_for_slot(0, three, leader_key_of(0));
  const std::uint64_t before = metrics::metric_cells().leader_changes_total.load();
  (void)select_leader_for_slot(1, three, leader_key_of(0));   // same window, same leader
  (void)select_leader_for_slot(12, three, leader_key_of(0));  // next window
  EXPECT_EQ(metrics::metric_cells().leader_changes_total.load(), before + 1);
  EXPECT_EQ(log.count("[LEADER DECISION] Slot 12: Leader is " + util::base58_encode(leader_key_of(0x20))), 1u);
}

TEST_F(LeaderTest, PublishedSchedule) {
  const LeaderKey outsider = leader_point_key(9);
  const LeaderKey member = leader_point_key(3);
  std::vector<genesis::ValidatorInfo> set = {{member, kLeaderTestMin}, leader_validator(0x10, kLeaderTestMin), leader_validator(0x20, kLeaderTestMin)};
  EpochLeaders leaders(10, util::base58_encode(outsider));
  leaders[1] = util::base58_encode(member);
  leaders[2] = "not-base58-0OIl";
  leaders[3] = util::base58_encode(leader_key_of(7));  // 32 bytes but not a valid point
  leaders[4] = "";
  publish_epoch_leaders(1, leaders);
  const std::uint64_t e1 = kSlotsPerLeaderEpoch;
  ScopedEnv from("VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT", std::to_string(e1));
  CapturedLog log;

  auto outside = select_leader_for_slot(e1, set, outsider);
  EXPECT_EQ(outside.leader, outsider);
  EXPECT_FALSE(outside.leader_index);
  EXPECT_TRUE(outside.is_self);
  EXPECT_EQ(outside.mode, LeaderSelectionMode::PublishedSchedule);

  auto inside = select_leader_for_slot(e1 + 1, set, member);
  EXPECT_EQ(inside.leader, member);
  EXPECT_TRUE(inside.leader_index);
  EXPECT_EQ(inside.self_index, inside.leader_index);

  for (std::uint64_t slot : {e1 + 2, e1 + 3}) {
    auto d = select_leader_for_slot(slot, set, member);
    EXPECT_FALSE(d.leader);
    EXPECT_EQ(d.mode, LeaderSelectionMode::PublishedSchedule);
    EXPECT_FALSE(expected_leader_for_slot(slot, set));
  }
  EXPECT_EQ(log.count("is not a valid Ed25519 key; halting production safely"), 2u);
  for (std::uint64_t slot : {e1 + 4, e1 + 10, 2 * e1}) {
    EXPECT_FALSE(select_leader_for_slot(slot, set, member).leader) << slot;
    EXPECT_FALSE(expected_leader_for_slot(slot, set)) << slot;
  }
  EXPECT_EQ(log.count("[LEADER_SCHEDULE] No cached published leader for activated slot " + std::to_string(e1 + 10) +
                      "; halting production safely"),
            1u);
  // Before the activation slot the runtime rule applies.
  EXPECT_EQ(select_leader_for_slot(e1 - 1, set, member).mode, LeaderSelectionMode::RoundRobin);
  EXPECT_EQ(leader_mode_text(LeaderSelectionMode::TwoValidator), "2-Validator Deterministic");
  EXPECT_EQ(leader_mode_text(LeaderSelectionMode::StakeWeighted), "VRF Multi-Validator");
}

TEST_F(LeaderTest, StabilityMapIsPrunedAndDeduplicated) {
  std::vector<genesis::ValidatorInfo> set = {leader_validator(0x30, kLeaderTestMin), leader_validator(0x10, kLeaderTestMin), leader_validator(0x20, kLeaderTestMin)};
  CapturedLog log("debug");
  (void)select_leader_for_slot(100, set, leader_key_of(0));
  (void)select_leader_for_slot(120, set, leader_key_of(0));  // same set within 30 slots: nothing recorded
  EXPECT_EQ(validator_set_stability_size(), 1u);
  set[0].stake += 1;
  (void)select_leader_for_slot(121, set, leader_key_of(0));
  set[0].stake += 1;
  (void)select_leader_for_slot(122, set, leader_key_of(0));
  EXPECT_EQ(validator_set_stability_size(), 3u);
  EXPECT_EQ(log.count("[CONSENSUS FIX] Validator set instability detected for slot 122"), 1u);
  (void)select_leader_for_slot(171, set, leader_key_of(0));  // 100 and 121 pruned (50 or more behind)
  EXPECT_EQ(validator_set_stability_size(), 2u);
}

TEST(PublishedLeaderSchedule, KeepsTheNewestFourEpochs) {
  PublishedLeaderSchedule cache;
  for (std::uint64_t e : {1, 2, 3, 4}) cache.publish(e, {"a"});
  EXPECT_EQ(cache.epochs(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  cache.publish(2, {"b"});  // replace
  EXPECT_EQ(cache.leader_for_slot(2 * kSlotsPerLeaderEpoch), "b");
  cache.publish(7, {"c"});
  EXPECT_EQ(cache.epochs(), (std::vector<std::uint64_t>{4, 7}));
  cache.publish(0, {"old"});  // more than three below the newest: dropped at once
  EXPECT_EQ(cache.epochs(), (std::vector<std::uint64_t>{0, 4, 7}));
  cache.publish(5, {"d"});
  cache.publish(6, {"e"});
  EXPECT_EQ(cache.epochs(), (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_FALSE(cache.leader_for_slot(7 * kSlotsPerLeaderEpoch + 1));  // list shorter than the offset
  EXPECT_FALSE(cache.leader_for_slot(3 * kSlotsPerLeaderEpoch));
}

}  // namespace
}  // namespace velta::vornic
