#include "validator/health.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "codec/compact.hpp"
#include "runtime/testing.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using test::info;
using test::kMin;
using test::test_key;

std::string key_text_of(const ValidatorKey& key) { return std::string(reinterpret_cast<const char*>(key.data()), 32); }

class HealthTest : public ::testing::Test {
 protected:
  void set_cached(std::vector<ValidatorInfo> validators, std::uint64_t total, std::uint64_t epoch) {
    auto guard = manager_->cached_set->try_write();
    (*guard)->validators = std::move(validators);
    (*guard)->total_stake = total;
    (*guard)->epoch = epoch;
  }
  void store(const ValidatorInfo& v) {
    const Bytes value = *codec::compact_encode(v);
    ASSERT_TRUE(store_.db->put(store_.db->cf(storage::VALIDATORS_CF), key_text_of(v.public_key),
                               std::string_view(reinterpret_cast<const char*>(value.data()), value.size())));
  }
  Result<bool> check() {
    std::function<runtime::Task<Status>()> refresh = [this]() -> runtime::Task<Status> {
      ++refreshes_;
      if (refresh_fills_) set_cached({info(5, kMin)}, kMin, 3);
      co_return Err(std::string("no peers"));
    };
    return runtime::run_to_completion(validator_health_check(*manager_, refresh));
  }
  ValidatorSet cached() { return runtime::run_to_completion(manager_->get_validator_set()); }

  test_support::ScopedEnv env_{{"VALIDATOR_HEALTH_MIN_COUNT", std::nullopt}, {"MIN_VALIDATOR_STAKE", std::nullopt}};
  test::TestGenesis genesis_{{{2, 5 * kMin}}};
  test::TestStore store_;
  std::shared_ptr<ValidatorSetManager> manager_ =
      std::make_shared<ValidatorSetManager>(store_.db, std::make_shared<SetLock>(), nullptr);
  int refreshes_ = 0;
  bool refresh_fills_ = false;
};

TEST_F(HealthTest, TheMinimumCount) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t min;
  };
  for (const Case& c : {Case{std::nullopt, 1}, Case{"abc", 1}, Case{"+3", 3}, Case{"0", 0}, Case{"", 1}}) {
    env_.set("VALIDATOR_HEALTH_MIN_COUNT", c.value);
    EXPECT_EQ(validator_health_min_count(), c.min) << c.value.value_or("unset");
  }
  ValidatorSet set;
  set.validators = {info(2, 0)};
  EXPECT_FALSE(validator_set_healthy(set, 1));  // no stake
  set.total_stake = kMin;
  EXPECT_TRUE(validator_set_healthy(set, 1));
  EXPECT_FALSE(validator_set_healthy(set, 3));
  EXPECT_TRUE(validator_set_healthy(ValidatorSet{{}, kMin, 0}, 0));
}

TEST_F(HealthTest, AHealthySetIsLeftAlone) {
  set_cached({info(3, kMin)}, kMin, 4);
  const auto result = check();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(HealthTest, RecoveryByRefresh) {
  set_cached({info(3, 0)}, 0, 1);
  refresh_fills_ = true;
  test_support::CapturedLog log("info");
  const auto result = check();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(log.contains("[VALIDATOR HEALTH] Refresh attempt failed during recovery: no peers"));
  EXPECT_TRUE(log.contains("[VALIDATOR HEALTH] Recovery succeeded via fresh network snapshot"));
}

TEST_F(HealthTest, RestoreFromTheStoredRecordsWithTheGenesisReset) {
  set_cached({}, 0, 7);
  auto lowered = info(2, kMin, true);  // a genesis validator stored below its genesis stake
  store(lowered);
  store(info(3, 2 * kMin));
  ASSERT_TRUE(store_.db->put(store_.db->cf(storage::VALIDATORS_CF), "json:abc", std::string_view("{}")));
  ASSERT_TRUE(store_.db->put(store_.db->cf(storage::VALIDATORS_CF), "lastseen:abc", std::string_view("12")));
  test_support::CapturedLog log("info");
  const auto result = check();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(log.count("[VALIDATOR LOAD] Unable to decode validator: "), 2U);
  const auto set = cached();
  ASSERT_EQ(set.validators.size(), 2U);
  EXPECT_EQ(set.total_stake, 7 * kMin);
  EXPECT_EQ(set.epoch, 8U);
  EXPECT_TRUE(log.contains("[VALIDATOR LOAD] Restored 2 validators from database (total_stake=7000000000, epoch=8, "
                           "genesis_resets=0)"));
  EXPECT_EQ(log.count("[GENESIS RESET] Restoring validator "), 1U);
  // The stored record keeps its lowered stake.
  auto stored = store_.db->get(store_.db->cf(storage::VALIDATORS_CF), key_text_of(test_key(2)));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(staking::decode_validator_record(**stored)->stake, kMin);
}

TEST_F(HealthTest, AnEmptyFamilyAndTheSaturatedEpoch) {
  set_cached({}, 0, std::numeric_limits<std::uint64_t>::max());
  test_support::CapturedLog log("warn");
  auto result = check();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(log.contains("[VALIDATOR LOAD] No validators found in database snapshot"));
  store(info(3, 2 * kMin));
  result = check();
  ASSERT_TRUE(result);
  EXPECT_EQ(cached().epoch, std::numeric_limits<std::uint64_t>::max());
}

TEST(HealthCheck, AMissingFamilyFails) {
  test::TestStore store({"default"});
  auto manager = std::make_shared<ValidatorSetManager>(store.db, std::make_shared<SetLock>(), nullptr);
  const auto result = runtime::run_to_completion(validator_health_check(*manager, nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Column family validators_cf not found");
}

}  // namespace
}  // namespace velta::validator
