#include "validator/self_heal.hpp"

#include <gtest/gtest.h>

#include "runtime/testing.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using namespace std::chrono_literals;
using test::info;
using test::kMin;
using test::test_id;
using test::test_key;

std::optional<std::uint64_t> stored_total(storage::Store& db, const std::string& id) {
  auto value = db.get(db.cf(storage::STAKE_CF), "val_total:" + id);
  if (!value || !*value || (*value)->size() != 8) return std::nullopt;
  std::uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | (**value)[static_cast<std::size_t>(i)];
  return out;
}

class SelfHealTest : public ::testing::Test {
 protected:
  std::vector<ValidatorInfo> heal(std::vector<ValidatorInfo> list, const std::string& self, bool runtime) {
    runtime::run_to_completion(self_heal_stage(*manager_, list, self, runtime));
    return list;
  }
  test::TestGenesis genesis_{{{1, 5 * kMin}}};
  test::TestStore store_;
  std::shared_ptr<ValidatorSetManager> manager_ =
      std::make_shared<ValidatorSetManager>(store_.db, std::make_shared<SetLock>(), nullptr);
};

TEST_F(SelfHealTest, AGenesisValidatorIsRaisedToItsStake) {
  test_support::CapturedLog log("info");
  auto list = heal({info(2, kMin), info(1, kMin, false)}, test_id(1), true);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[1].stake, 5 * kMin);
  EXPECT_TRUE(list[1].is_online);
  EXPECT_EQ(stored_total(*store_.db, test_id(1)), 5 * kMin);
  EXPECT_EQ(log.count("[SELF-HEAL] Upgrading self stake from 1000000000 -> 5000000000"), 1U);
  EXPECT_TRUE(log.contains("[FIX-15b] Self-heal desired_self_stake for " + test_id(1).substr(0, 8) +
                           " = 5000000000 (genesis=true)"));
  // An entry already at its stake is left alone, offline included.
  auto again = heal({info(1, 5 * kMin, false)}, test_id(1), true);
  EXPECT_FALSE(again[0].is_online);
}

TEST_F(SelfHealTest, ANonGenesisValidatorIsInjectedWithoutStake) {
  test_support::CapturedLog log("warn");
  auto list = heal({info(2, kMin)}, test_id(3), true);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[1].public_key, test_key(3));
  EXPECT_EQ(list[1].stake, 0U);
  EXPECT_TRUE(list[1].is_online);
  EXPECT_FALSE(list[1].last_seen);
  EXPECT_TRUE(log.contains("[SELF-HEAL] Local validator self key missing from discovered set \u2013 injecting with stake 0"));
  EXPECT_FALSE(stored_total(*store_.db, test_id(3)));
  auto registered = store_.db->get(store_.db->cf(storage::VALIDATORS_CF), std::string_view(
                                                                              reinterpret_cast<const char*>(test_key(3).data()), 32));
  EXPECT_TRUE(registered && *registered);
}

TEST_F(SelfHealTest, AFullNodeNeverInjectsButSelfOnlineStillMarks) {
  test_support::CapturedLog log("info");
  auto list = heal({info(3, 0, false)}, test_id(4), false);
  EXPECT_EQ(list.size(), 1U);
  EXPECT_TRUE(log.contains("[SELF-HEAL] Skipping validator self-heal for fullnode/recovery runtime"));
  list = heal({info(4, 0, false)}, test_id(4), false);
  self_online_stage(list, test_id(4));
  EXPECT_TRUE(list[0].is_online);
  EXPECT_TRUE(log.contains("[SELF-ONLINE] Marked self (" + test_id(4).substr(0, 12) + ") as online for leader eligibility"));
}

TEST_F(SelfHealTest, AnUndecodableSelfKeySkipsTheInjectionSilently) {
  auto list = heal({info(2, kMin)}, "0OIl-not-base58", true);
  test_support::CapturedLog log("info");
  EXPECT_EQ(list.size(), 1U);
  self_online_stage(list, "0OIl-not-base58");
  EXPECT_TRUE(log.contains("[SELF-ONLINE] Could not find self (0OIl-not-bas) in validator list to mark online!"));
}

TEST(AutoStakeSettings, SwitchAndFloor) {
  for (const char* on : {"TRUE", "1", "true"}) {
    test_support::ScopedEnv env{{"AUTO_REMOTE_STAKE_ENABLED", on}};
    EXPECT_TRUE(auto_stake_enabled()) << on;
  }
  for (const char* off : {"yes", "on", "01", ""}) {
    test_support::ScopedEnv env{{"AUTO_REMOTE_STAKE_ENABLED", off}};
    EXPECT_FALSE(auto_stake_enabled()) << off;
  }
  struct Case {
    const char* value;
    std::uint64_t floor;
    bool warned;
  };
  for (const Case c : {Case{"250000", 250'000, false}, Case{"5000", 100'000, true}, Case{"abc", 100'000, true},
                       Case{"+100000", 100'000, false}}) {
    test_support::ScopedEnv env{{"AUTO_REMOTE_FLOOR_STAKE", c.value}};
    test_support::CapturedLog log("warn");
    EXPECT_EQ(auto_stake_floor(), c.floor) << c.value;
    EXPECT_EQ(log.contains("below min_stake_threshold 100000; clamping to threshold."), c.warned) << c.value;
  }
}

class AutoStakeTest : public ::testing::Test {
 protected:
  std::vector<ValidatorInfo> promote(std::vector<ValidatorInfo> list, bool runtime = true) {
    GossipSend send = [this](network::GossipMessage m) -> runtime::Task<Result<void, network::GossipError>> {
      sent_.push_back(std::move(m));
      co_return Result<void, network::GossipError>{};
    };
    runtime::run_to_completion(auto_stake_stage(*manager_, list, test_id(1), runtime, "node-a", send));
    return list;
  }
  ValidatorInfo seen(std::uint8_t n, std::uint64_t stake, std::chrono::seconds ago) {
    auto v = info(n, stake, true);
    v.last_seen = clock_.now() - ago;
    return v;
  }
  test_support::ScopedEnv env_{{"AUTO_REMOTE_STAKE_ENABLED", "1"},
                               {"AUTO_REMOTE_FLOOR_STAKE", std::nullopt},
                               {"AUTO_REMOTE_MIN_SEEN_SECS", std::nullopt},
                               {"MIN_VALIDATOR_STAKE", std::nullopt}};
  util::FakeMonotonicClock clock_{std::chrono::steady_clock::time_point(10'000s)};
  util::ScopedMonotonicClock scoped_{clock_};
  test::TestStore store_;
  std::shared_ptr<ValidatorSetManager> manager_ =
      std::make_shared<ValidatorSetManager>(store_.db, std::make_shared<SetLock>(), nullptr);
  std::vector<network::GossipMessage> sent_;
};

TEST_F(AutoStakeTest, ImmediateModeAgainstTheMinimumSeconds) {
  struct Case {
    const char* name;
    std::vector<ValidatorInfo> list;
    std::uint64_t stake_of_3;
  };
  const Case cases[] = {
      {"one staked online: immediate", {seen(2, kMin, 1s), seen(3, 0, 2s)}, 100'000},
      {"two staked online: waits", {seen(2, kMin, 1s), seen(4, kMin, 1s), seen(3, 0, 2s)}, 0},
      {"two staked online, seen 30 s ago", {seen(2, kMin, 1s), seen(4, kMin, 1s), seen(3, 0, 30s)}, 100'000},
      {"no last_seen: never", {seen(2, kMin, 1s), info(3, 0, true)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = promote(c.list);
    const auto it = std::find_if(list.begin(), list.end(), [](const ValidatorInfo& v) { return v.public_key == test_key(3); });
    EXPECT_EQ(it->stake, c.stake_of_3);
    EXPECT_EQ(it->auto_stake_assigned, c.stake_of_3 != 0);
  }
}

TEST_F(AutoStakeTest, PromotionRaisesMarksAndAnnounces) {
  auto assigned = seen(4, 0, 100s);
  assigned.auto_stake_assigned = true;
  test_support::CapturedLog log("info");
  const auto list = promote({seen(1, 0, 100s), seen(2, kMin, 1s), seen(3, 0, 100s), assigned, seen(5, 5, 1s)});
  EXPECT_EQ(list[0].stake, 0U);  // the own entry
  EXPECT_EQ(list[2].stake, 100'000U);
  EXPECT_EQ(list[3].stake, 0U);  // promoted before: never again
  EXPECT_EQ(list[4].stake, 100'000U);
  EXPECT_FALSE(list[4].auto_stake_assigned);
  EXPECT_TRUE(log.contains("[AUTO-STAKE UPGRADE] Increasing prior auto stake for " + test_id(5).substr(0, 12) +
                           " from 5 -> 100000 (new floor)"));
  EXPECT_TRUE(log.contains("[AUTO-STAKE] Completed floor stake upgrades this cycle."));
  auto mark = store_.db->get(store_.db->cf(storage::DEFAULT_CF), "auto_staked:" + test_id(3));
  ASSERT_TRUE(mark && *mark);
  EXPECT_EQ(std::string((**mark).begin(), (**mark).end()), "1");
  EXPECT_FALSE(store_.db->get(store_.db->cf(storage::DEFAULT_CF), "lastseen:" + test_id(3)).value());
  ASSERT_EQ(sent_.size(), 1U);
  const auto& delta = std::get<network::gossip::ValidatorSetDelta>(sent_[0].data);
  EXPECT_EQ(delta.op, network::gossip::ValidatorSetDeltaOp::Update);
  EXPECT_EQ(delta.epoch, 0U);
  EXPECT_EQ(sent_[0].sender, "node-a");
}

TEST_F(AutoStakeTest, OffOrOutsideAValidatorRuntimeNothingChanges) {
  EXPECT_EQ(promote({seen(2, kMin, 1s), seen(3, 0, 100s)}, false)[1].stake, 0U);
  env_.set("AUTO_REMOTE_STAKE_ENABLED", "yes");
  EXPECT_EQ(promote({seen(2, kMin, 1s), seen(3, 0, 100s)})[1].stake, 0U);
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace velta::validator
