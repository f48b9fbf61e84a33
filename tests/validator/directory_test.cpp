#include "validator/directory.hpp"

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "runtime/testing.hpp"
#include "testing/scoped_env.hpp"
#include "util/hex.hpp"
#include "validator/support.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::validator {
namespace {

using test::info;
using test::kMin;

ValidatorSet set_of(std::vector<ValidatorInfo> validators) { return ValidatorSet{std::move(validators), 0, 0}; }

TEST(ValidatorSetHash, FollowsKeyOrderAndEveryStakeTessel) {
  const auto a = set_of({info(1, 5 * kMin), info(2, 3 * kMin), info(3, 0)});
  const auto reordered = set_of({info(3, 0), info(1, 5 * kMin), info(2, 3 * kMin)});
  const auto one_more = set_of({info(1, 5 * kMin + 1), info(2, 3 * kMin), info(3, 0)});
  EXPECT_EQ(validator_set_hash(a), validator_set_hash(reordered));
  EXPECT_NE(validator_set_hash(a), validator_set_hash(one_more));
  EXPECT_EQ(validator_set_hash(a).size(), 64U);
  // Online flags are not part of the digest.
  auto online = a;
  online.validators[0].is_online = true;
  EXPECT_EQ(validator_set_hash(a), validator_set_hash(online));
  EXPECT_EQ(validator_set_hash(ValidatorSet{}), util::hex_encode(crypto::blake3(ByteView{})));
}

TEST(ValidatorDirectory, StakesBelowTheMinimumCountForNothing) {
  EXPECT_EQ(consensus_min_stake(), kMin);
  EXPECT_EQ(stake_filter(kMin - 1), 0U);
  EXPECT_EQ(stake_filter(kMin), kMin);
  EXPECT_EQ(total_eligible_stake({info(1, kMin - 1), info(2, kMin), info(3, 2 * kMin)}), 3 * kMin);
  EXPECT_EQ(total_eligible_stake({info(1, UINT64_MAX), info(2, kMin)}), UINT64_MAX);

  auto keep = vornic::watch_validator_snapshot(vornic::build_validator_snapshot(ValidatorSet{}));
  ValidatorSet set = set_of({info(1, kMin - 1), info(2, kMin)});
  set.total_stake = 12345;  // recomputed, not taken
  set.epoch = 9;
  publish_directory_snapshot(set);
  auto snapshot = vornic::current_validator_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->total_stake, kMin);
  EXPECT_EQ(snapshot->epoch, 9U);
  EXPECT_EQ(snapshot->validators->size(), 2U);
}

TEST(ValidatorDirectory, KeyAllowedByTheStaticSet) {
  const auto key = test::test_key(1);
  EXPECT_TRUE(key_allowed(key, std::nullopt));
  EXPECT_FALSE(key_allowed(key, std::set<ValidatorKey>{}));
  EXPECT_TRUE(key_allowed(key, std::set<ValidatorKey>{key}));
  EXPECT_FALSE(key_allowed(test::test_key(2), std::set<ValidatorKey>{key}));
}

TEST(ValidatorDirectory, ValidatorInfoJsonText) {
  ValidatorInfo v;
  v.stake = 1000;
  v.is_online = true;
  v.slash_quarantine_until = 7;
  std::string zeros = "0";
  for (int i = 1; i < 32; ++i) zeros += ",0";
  EXPECT_EQ(validator_info_json(v), R"({"public_key":[)" + zeros +
                                        R"(],"stake":1000,"is_online":true,"auto_stake_assigned":false,"slash_quarantine_until":7})");
}

TEST(ValidatorDirectory, GetValidatorSetGivesAnIndependentCopy) {
  auto lock = std::make_shared<SetLock>(set_of({info(1, kMin)}));
  auto manager = std::make_shared<ValidatorSetManager>(nullptr, lock, nullptr);
  auto copy = runtime::run_to_completion(manager->get_validator_set());
  copy.validators[0].stake = 1;
  copy.validators.push_back(info(2, kMin));
  auto again = runtime::run_to_completion(manager->get_validator_set());
  ASSERT_EQ(again.validators.size(), 1U);
  EXPECT_EQ(again.validators[0].stake, kMin);
  // The chain state's lock is the manager's: one and the same set.
  EXPECT_EQ(manager->cached_set.get(), lock.get());
  EXPECT_TRUE(runtime::run_to_completion(manager->epoch_snapshot->read())->validators.empty());
  EXPECT_EQ(manager->last_frozen_epoch.load(), 0U);
  EXPECT_EQ(manager->last_self_record_broadcast_ms.load(), 0U);
}

TEST(ValidatorDirectory, UptimeFromConstruction) {
  util::FakeMonotonicClock clock(util::MonotonicClock::time_point(std::chrono::hours(1)));
  util::ScopedMonotonicClock scoped(clock);
  ValidatorSetManager manager(nullptr, std::make_shared<SetLock>(), nullptr);
  EXPECT_EQ(manager.uptime(), std::chrono::steady_clock::duration::zero());
  clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(manager.uptime(), std::chrono::seconds(31));
  clock.set(util::MonotonicClock::time_point(std::chrono::minutes(1)));
  EXPECT_EQ(manager.uptime(), std::chrono::steady_clock::duration::zero());
}

TEST(ValidatorDirectory, TheFirstGlobalManagerStays) {
  auto first = std::make_shared<ValidatorSetManager>(nullptr, std::make_shared<SetLock>(), nullptr);
  auto second = std::make_shared<ValidatorSetManager>(nullptr, std::make_shared<SetLock>(), nullptr);
  set_global_validator_set_manager(first);
  set_global_validator_set_manager(second);
  EXPECT_EQ(get_validator_set_manager().get(), first.get());
}

TEST(ValidatorDirectory, ValidatorRuntimeNeedsRoleVotingAndNoRecovery) {
  test_support::ScopedEnv env{{"VELTA_NO_VOTING", std::nullopt},
                              {"VELTA_DISABLE_VOTING", std::nullopt},
                              {"VELTA_RPC_OBSERVER", std::nullopt},
                              {"VALIDATOR_SELF_STAKE", std::nullopt},
                              {"NODE_TYPE", "Validator"}};
  EXPECT_TRUE(is_validator_runtime());
  env.set("VALIDATOR_SELF_STAKE", "0");
  EXPECT_FALSE(is_validator_runtime());
  env.unset("VALIDATOR_SELF_STAKE").set("NODE_TYPE", "rpc");
  EXPECT_FALSE(is_validator_runtime());
}

TEST(ValidatorDirectory, KeyPrefixShortensOnlyLongTexts) {
  EXPECT_EQ(key_prefix("abcdefghijkl", 8), "abcdefgh");
  EXPECT_EQ(key_prefix("abc", 8), "abc");
}

}  // namespace
}  // namespace velta::validator
