#include "validator/stake.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/testing.hpp"
#include "staking/validator_info.hpp"
#include "testing/captured_log.hpp"
#include "validator/support.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::validator {
namespace {

using test::info;
using test::kMin;
using test::test_id;
using test::test_key;

Bytes le8(std::uint64_t v) {
  Bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// A stored delegation's leading fields: two texts, the amount, one more number.
Bytes delegation(std::string_view a, std::string_view b, std::uint64_t amount) {
  Bytes out;
  for (auto text : {a, b}) {
    auto n = le8(text.size());
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), text.begin(), text.end());
  }
  for (auto v : {amount, std::uint64_t{0}}) {
    auto n = le8(v);
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

class StakeTest : public ::testing::Test {
 protected:
  void put_stake(std::string_view key, storage::BytesRef value) {
    ASSERT_TRUE(store_.db->put(store_.db->cf("stakes"), key, value));
  }
  std::optional<Bytes> stored_total(std::string_view id) {
    return *store_.db->get(store_.db->cf("stakes"), "val_total:" + std::string(id));
  }
  std::optional<Bytes> record(std::uint8_t n) { return *store_.db->get(store_.db->cf("validators_cf"), test_key(n)); }

  // Validator 1: genesis stake 5 * kMin; 3 and 4: not genesis.
  test::TestGenesis genesis_{{{1, 5 * kMin}}};
  test::TestStore store_;
};

TEST_F(StakeTest, TotalReadsTheStoredTotalElseSumsDelegations) {
  const std::string v1 = test_id(1);
  const std::string v3 = test_id(3);
  put_stake("val_total:" + v1, le8(0));
  put_stake(v1 + ":a", delegation("x", "y", 7));
  EXPECT_EQ(*validator_total_stake_now(*store_.db, v1), 0U);  // an 8-byte 0 is the answer
  EXPECT_EQ(load_validator_stake_now(*store_.db, v1), 5 * kMin);

  struct Case {
    Bytes total;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{Bytes(7, 1), 30}, Case{Bytes(9, 1), 30}, Case{le8(42), 42}}) {
    put_stake("val_total:" + v3, c.total);
    put_stake(v3 + ":a", delegation("d", "v", 10));
    put_stake(v3 + ":b", delegation("d2", "v", 20));
    put_stake(v3 + ":bad", Bytes{1, 2, 3});                    // too short: passed over
    put_stake(v3 + ":utf", delegation("\xff", "v", 1000));     // not UTF-8: passed over
    put_stake(v3 + "X:other", delegation("d", "v", 500));       // another validator's prefix
    EXPECT_EQ(*validator_total_stake_now(*store_.db, v3), c.expected);
  }
  EXPECT_EQ(load_validator_stake_now(*store_.db, test_id(4)), 0U);
}

TEST_F(StakeTest, DelegationSumSaturates) {
  const std::string v3 = test_id(3);
  put_stake(v3 + ":a", delegation("d", "v", UINT64_MAX - 1));
  put_stake(v3 + ":b", delegation("d", "v", 5));
  EXPECT_EQ(*runtime::run_to_completion(validator_total_stake(store_.db, v3)), UINT64_MAX);
}

TEST_F(StakeTest, WithoutStakesFamilyTheGenesisStakeOrZero) {
  test::TestStore bare({"default", "validators_cf"});
  EXPECT_EQ(*validator_total_stake_now(*bare.db, test_id(1)), 0U);
  EXPECT_EQ(runtime::run_to_completion(load_validator_stake(bare.db, test_id(1))), 5 * kMin);
  EXPECT_EQ(load_validator_stake_now(*bare.db, test_id(3)), 0U);
  EXPECT_EQ(guard_stake_override_now(*bare.db, test_id(1), 1).error(), "STAKE_CF missing");
}

TEST_F(StakeTest, RegistrationRejectsMalformedIds) {
  EXPECT_EQ(ensure_validator_registered_now(*store_.db, "1").error(), "invalid pubkey length");
  auto bad = ensure_validator_registered_now(*store_.db, "0abc");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("decode b58: ")) << bad.error();
  // 32 bytes that are no curve point (y = 2 does not decompress).
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  auto off_curve = ensure_validator_registered_now(*store_.db, util::base58_encode(not_a_point));
  ASSERT_FALSE(off_curve);
  EXPECT_EQ(off_curve.error(), "pubkey bytes: Cannot decompress Edwards point");
}

TEST_F(StakeTest, RegistrationWritesOnePlaceholderAndKeepsRecords) {
  test_support::CapturedLog log("info");
  ASSERT_TRUE(runtime::run_to_completion(ensure_validator_registered(store_.db, test_id(3))));
  ASSERT_TRUE(ensure_validator_registered_now(*store_.db, test_id(3)));
  EXPECT_EQ(log.count("Registered new validator placeholder " + test_id(3).substr(0, 8)), 1U);
  auto placeholder = record(3);
  ASSERT_TRUE(placeholder);
  ASSERT_EQ(placeholder->size(), 58U);
  EXPECT_EQ(*staking::decode_validator_record(*placeholder), (staking::ValidatorInfo{test_key(3), 0, false, false, 0}));

  auto stored = info(4, 7 * kMin, true);
  ASSERT_TRUE(store_.db->put(store_.db->cf("validators_cf"), test_key(4), *codec::compact_encode(stored)));
  ASSERT_TRUE(ensure_validator_registered_now(*store_.db, test_id(4)));
  EXPECT_EQ(*staking::decode_validator_record(*record(4)), stored);

  test::TestStore no_family({"default", "stakes"});
  EXPECT_TRUE(ensure_validator_registered_now(*no_family.db, test_id(3)));
}

TEST_F(StakeTest, RegisteredIdsAreTheDecodableRecords) {
  EXPECT_TRUE(list_registered_validator_ids_now(*store_.db).empty());
  ASSERT_TRUE(ensure_validator_registered_now(*store_.db, test_id(3)));
  ASSERT_TRUE(store_.db->put(store_.db->cf("validators_cf"), test_key(4), *codec::compact_encode(info(4, kMin, true))));
  ASSERT_TRUE(store_.db->put(store_.db->cf("validators_cf"), "json:" + test_id(4), R"({"epoch":{"pending":true}})"));
  ASSERT_TRUE(store_.db->put(store_.db->cf("validators_cf"), "summary:latest", R"({"count":1})"));
  auto ids = runtime::run_to_completion(list_registered_validator_ids(store_.db));
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {test_id(3), test_id(4)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  test::TestStore no_family({"default", "stakes"});
  EXPECT_TRUE(list_registered_validator_ids_now(*no_family.db).empty());
}

TEST(StakeRegistration, AFailedReadWritesNothing) {
  struct FailingRead final : ValidatorRecordAccess {
    Result<std::optional<Bytes>> get(const ValidatorKey&) override { return Err("IO error: disk"); }
    Status put(const ValidatorKey&, ByteView) override {
      ++puts;
      return {};
    }
    int puts = 0;
  } records;
  auto result = ensure_validator_registered_in(&records, test_id(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "IO error: disk");
  EXPECT_EQ(records.puts, 0);
}

TEST_F(StakeTest, GuardLetsStakeDownAndGenesisUpToItsCap) {
  const std::string v1 = test_id(1);  // genesis 5 * kMin
  const std::string v3 = test_id(3);  // not genesis
  test_support::CapturedLog log("warn");
  struct Case {
    std::string id;
    std::optional<std::uint64_t> current;  // stored total before the call
    std::uint64_t requested;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {v1, kMin / 2, 5 * kMin, std::nullopt},  // raise up to the cap
      {v1, kMin / 2, 5 * kMin + 1,
       fmt::format("Stake override {} exceeds genesis cap {} for validator {}", 5 * kMin + 1, 5 * kMin, v1.substr(0, 12))},
      {v1, 10 * kMin, 7 * kMin, std::nullopt},  // a decrease needs no cap check
      {v3, 4, 4, std::nullopt},                 // equal is written, genesis or not
      {v3, 4, 3, std::nullopt},
      {v3, 0, 1, fmt::format("Non-genesis validator {} cannot increase stake locally (0 -> 1)", v3.substr(0, 12))},
  };
  for (const Case& c : cases) {
    if (c.current) put_stake("val_total:" + c.id, le8(*c.current));
    auto result = runtime::run_to_completion(guard_stake_override(store_.db, c.id, c.requested));
    if (c.error) {
      ASSERT_FALSE(result) << c.requested;
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(stored_total(c.id), le8(*c.current));
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(stored_total(c.id), le8(c.requested));
    }
  }
  EXPECT_TRUE(log.contains(fmt::format(
      "[STAKE GUARD] Rejected local stake override for {}: requested {} exceeds genesis cap {} (current {}). Set "
      "DEV_ALLOW_STAKE_OVERRIDE=1 to bypass in dev mode.",
      v1.substr(0, 12), 5 * kMin + 1, 5 * kMin, kMin / 2)));
  EXPECT_TRUE(log.contains(fmt::format(
      "[STAKE GUARD] Rejected stake increase for non-genesis validator {}: 0 -> 1. Stake must come from on-chain "
      "transactions, not local override.",
      v3.substr(0, 12))));
}

TEST(StakeGuard, ShortKeyTextsShowWhole) {
  test::TestStore store;
  auto result = guard_stake_override_now(*store.db, "abc", 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Non-genesis validator abc cannot increase stake locally (0 -> 1)");
}

class StakeLookupTest : public ::testing::Test {
 protected:
  void publish(std::vector<ValidatorInfo> validators) {
    vornic::publish_validator_snapshot(vornic::build_validator_snapshot(ValidatorSet{std::move(validators), 0, 0}));
  }
  std::uint64_t lookup(std::uint8_t n) {
    return runtime::run_to_completion(lookup_validator_stake(&manager_, engine_.get(), test_key(n)));
  }
  // Validator 1: genesis 5 * kMin; validator 2: genesis kMin - 1.
  test::TestGenesis genesis_{{{1, 5 * kMin}, {2, kMin - 1}}};
  vornic::ValidatorSnapshotSubscriber keep_ = vornic::watch_validator_snapshot(vornic::build_validator_snapshot({}));
  ValidatorSetManager manager_{nullptr, std::make_shared<SetLock>(), nullptr};
  std::shared_ptr<SetLock> engine_ = std::make_shared<SetLock>();
};

TEST_F(StakeLookupTest, FrozenSetFirstWithTheMinimumFilter) {
  publish({info(1, 9 * kMin)});
  manager_.epoch_snapshot->try_write().value()->validators = {info(1, kMin - 1), info(3, kMin)};
  EXPECT_EQ(lookup(1), 0U);  // a genesis validator below the minimum in the frozen set: 0
  EXPECT_EQ(lookup(3), kMin);
}

TEST_F(StakeLookupTest, EmptyFrozenSetAnswersFromTheWatcherSnapshot) {
  publish({info(3, 2 * kMin), info(4, 5)});
  engine_->try_write().value()->validators = {info(4, 8 * kMin)};
  EXPECT_EQ(lookup(3), 2 * kMin);
  EXPECT_EQ(lookup(4), 0U);  // the snapshot's 0 is the answer
}

TEST_F(StakeLookupTest, EngineSetThenGenesis) {
  publish({});
  engine_->try_write().value()->validators = {info(3, 3 * kMin), info(1, 0), info(2, 0)};
  EXPECT_EQ(lookup(3), 3 * kMin);
  test_support::CapturedLog log("warn");
  EXPECT_EQ(lookup(1), 5 * kMin);
  EXPECT_TRUE(log.contains(fmt::format(
      "[STAKE LOOKUP] Stake resolved to 0 for genesis validator {} — falling back to genesis_stake={}.",
      test_id(1).substr(0, 8), 5 * kMin)));
  EXPECT_EQ(lookup(2), 0U);  // genesis stake below the minimum
  EXPECT_EQ(log.count("falling back to genesis_stake="), 2U);
  EXPECT_EQ(lookup(5), 0U);
}

TEST_F(StakeLookupTest, BusyLocksMoveTheLookupOn) {
  publish({});
  manager_.epoch_snapshot->try_write().value()->validators = {info(3, 7 * kMin)};
  engine_->try_write().value()->validators = {info(1, 6 * kMin)};
  auto frozen_held = manager_.epoch_snapshot->try_write();
  auto engine_held = engine_->try_write();
  ASSERT_TRUE(frozen_held && engine_held);
  EXPECT_EQ(lookup(3), 0U);        // neither busy source answers; not a genesis validator
  EXPECT_EQ(lookup(1), 5 * kMin);  // the genesis stake
}

}  // namespace
}  // namespace velta::validator
