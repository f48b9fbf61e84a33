#include "staking/validator_records.hpp"

#include <gtest/gtest.h>

#include <map>

#include "crypto/ed25519.hpp"
#include "netparams/network.hpp"
#include "runtime/testing.hpp"
#include "staking/stake_records.hpp"
#include "staking/validator_info.hpp"
#include "storage/keys.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"

namespace velta::staking {
namespace {

class ValidatorRecordsTest : public ::testing::Test {
 protected:
  ValidatorRecordsTest() {
    auto store = storage::Store::open((dir_ / "db").string(), std::vector<std::string_view>{"default", "stakes",
                                                                                          "validators_cf"});
    if (!store) throw std::runtime_error(store.error());
    db_ = *store;
  }
  storage::ColumnFamily stakes() { return db_->cf("stakes"); }
  storage::ColumnFamily validators() { return db_->cf("validators_cf"); }
  void put(std::string_view key, storage::BytesRef value) { ASSERT_TRUE(db_->put(stakes(), key, value)); }
  std::optional<Bytes> get(std::string_view key) { return *db_->get(stakes(), key); }
  std::optional<std::uint64_t> amount(std::string_view key) {
    auto v = get(key);
    return v ? read_stake_amount(*v) : std::nullopt;
  }
  std::optional<ValidatorInfo> info() {
    auto v = *db_->get(validators(), key_);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->size(), kValidatorInfoLen);
    return *decode_validator_record(*v);
  }
  void put_info(ValidatorInfo i) { ASSERT_TRUE(db_->put(validators(), key_, *codec::compact_encode(i))); }
  std::optional<ValidatorMeta> meta() {
    auto v = get(validator_meta_key(v_));
    if (!v) return std::nullopt;
    EXPECT_EQ(v->size(), 59 + codec::compact_decode<ValidatorMeta>(*v)->text.size());
    return *codec::compact_decode<ValidatorMeta>(*v);
  }
  // Every entry of both families.
  std::map<std::string, Bytes> dump() {
    std::map<std::string, Bytes> out;
    for (auto cf : {stakes(), validators()}) {
      auto c = db_->cursor(cf);
      for (c.seek_to_first(); c.valid(); c.next()) {
        out[std::string(cf == stakes() ? "s/" : "v/") + std::string(c.key_text())] = Bytes(c.value().begin(), c.value().end());
      }
    }
    return out;
  }

  test_support::TempDir dir_{"velta-validator-records"};
  std::shared_ptr<storage::Store> db_;
  PublicKey key_ = crypto::ed25519_generate().public_key;
  std::string v_ = util::base58_encode(key_);
  std::string total_ = "val_total:" + v_;
  std::string self_ = "deleg:" + v_ + ":" + v_;
};

TEST_F(ValidatorRecordsTest, RegistrationEpochsAndAddedStake) {
  ASSERT_TRUE(persist_validator_registration_now(*db_, v_, 100, 500, 172'799));
  EXPECT_EQ(info(), (ValidatorInfo{key_, 0, false, false, 0}));
  EXPECT_EQ(meta(), (ValidatorMeta{key_, 100, 500, 0, true, ""}));
  EXPECT_FALSE(get(total_));  // the total is not written here

  put(total_, storage::le8(400));
  ASSERT_TRUE(persist_validator_registration_now(*db_, v_, 50, 700, 172'800));
  EXPECT_EQ(info()->stake, 400u);
  EXPECT_EQ(meta(), (ValidatorMeta{key_, 150, 700, 1, true, ""}));
}

TEST_F(ValidatorRecordsTest, ExitReturnsTheLargerStake) {
  ASSERT_TRUE(persist_validator_registration_now(*db_, v_, 100, 1, 0));
  put(total_, storage::le8(500));
  put_info(ValidatorInfo{key_, 700, true, true, 9});
  auto removed = apply_validator_exit_now(*db_, v_);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 700u);
  EXPECT_EQ(amount(total_), 0u);
  EXPECT_EQ(info(), (ValidatorInfo{key_, 0, false, true, 9}));
  EXPECT_FALSE(meta()->active);
}

TEST_F(ValidatorRecordsTest, GenesisValidatorCannotExit) {
  const std::string genesis(netparams::built_in_network().stake_table[0].pubkey);
  put("val_total:" + genesis, storage::le8(5));
  const auto before = dump();
  auto r = apply_validator_exit_now(*db_, genesis);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "genesis validator " + genesis.substr(0, 12) + " cannot exit via ValidatorExit");
  EXPECT_EQ(dump(), before);
}

TEST_F(ValidatorRecordsTest, UnregisterTakesPendingThenActive) {
  put(total_, storage::le8(500));
  put(self_, encode_delegation_record(DelegationRecord{key_, key_, 500, 100, 0, 3, 0}));
  ASSERT_TRUE(persist_validator_registration_now(*db_, v_, 1000, 1, 0));
  ASSERT_TRUE(unregister_validator_now(*db_, v_, 300));
  auto record = *load_delegation_record(*get(self_), key_, key_, "test");
  EXPECT_EQ(record.pending_activation, 0u);
  EXPECT_EQ(record.active_amount, 300u);
  EXPECT_EQ(amount(total_), 300u);
  EXPECT_EQ(meta()->stake, 700u);
  EXPECT_EQ(info()->stake, 300u);
}

TEST_F(ValidatorRecordsTest, UnregisterWalksTheActivationQueueInKeyOrder) {
  const std::string other = util::base58_encode(crypto::ed25519_generate().public_key);
  const std::string suffix = ":" + v_ + ":" + v_;
  put("q_act:1" + suffix, storage::le8(100));
  put("q_act:2" + suffix, storage::le8(50));
  put("q_act:0:" + other + ":" + other, storage::le8(999));  // another validator's
  put("q_act:00" + suffix, Bytes(7, 1));                     // not 8 bytes: skipped
  ASSERT_TRUE(unregister_validator_now(*db_, v_, 120));
  EXPECT_FALSE(get("q_act:1" + suffix));
  EXPECT_EQ(amount("q_act:2" + suffix), 30u);
  EXPECT_EQ(amount("q_act:0:" + other + ":" + other), 999u);
  EXPECT_EQ(get("q_act:00" + suffix)->size(), 7u);
}

TEST_F(ValidatorRecordsTest, UnregisteringEverythingLeavesNothing) {
  put(total_, storage::le8(100));
  put(self_, encode_delegation_record(DelegationRecord{key_, key_, 100, 0, 0, 0, 0}));
  ASSERT_TRUE(persist_validator_registration_now(*db_, v_, 100, 1, 0));
  ASSERT_TRUE(runtime::run_to_completion(unregister_validator(db_, v_, 100)));
  EXPECT_TRUE(dump().empty());
}

TEST_F(ValidatorRecordsTest, ShortTotalFailsEveryOperationAndWritesNothing) {
  put(total_, Bytes(7, 0));
  put(self_, encode_delegation_record(DelegationRecord{key_, key_, 100, 0, 0, 0, 0}));
  const auto before = dump();
  const std::string text = "corrupt u64 value at key " + total_ + ": len=7";
  EXPECT_EQ(persist_validator_registration_now(*db_, v_, 1, 1, 1).error(), text);
  EXPECT_EQ(apply_validator_exit_now(*db_, v_).error(), text);
  EXPECT_EQ(unregister_validator_now(*db_, v_, 10).error(), text);
  EXPECT_EQ(dump(), before);
}

TEST_F(ValidatorRecordsTest, KeyAndFamilyErrors) {
  EXPECT_EQ(persist_validator_registration_now(*db_, "", 1, 1, 1).error(), "validator pubkey must be 32 bytes, got 0");
  EXPECT_TRUE(apply_validator_exit_now(*db_, "0abc").error().starts_with("invalid validator pubkey base58: "));
  EXPECT_EQ(unregister_validator_now(*db_, util::base58_encode(Bytes(31, 7)), 1).error(),
            "validator pubkey must be 32 bytes, got 31");
  EXPECT_EQ(unregister_validator_now(*db_, util::base58_encode(Bytes(32, 0)), 1).error(),
            "invalid validator pubkey bytes: Cannot decompress Edwards point");  // a small-order point
  put_info(ValidatorInfo{key_, 1, false, false, 0});
  auto bad = *db_->get(validators(), key_);
  (*bad)[48] = 2;  // the is_online byte
  ASSERT_TRUE(db_->put(validators(), key_, *bad));
  EXPECT_TRUE(persist_validator_registration_now(*db_, v_, 1, 1, 1).error().starts_with("corrupt ValidatorInfo for " + v_));

  auto bare = storage::Store::open((dir_ / "bare").string(), std::vector<std::string_view>{"default", "stakes"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(unregister_validator_now(**bare, v_, 1).error(), "validators_cf missing");
}

}  // namespace
}  // namespace velta::staking
