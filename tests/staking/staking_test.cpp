#include <gtest/gtest.h>

#include <map>
#include <random>

#include "account/support.hpp"
#include "crypto/ed25519.hpp"
#include "staking/delegation.hpp"
#include "staking/epoch_transition.hpp"
#include "staking/stake_records.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"

namespace velta::staking {
namespace {

using account::test::FakeWriter;

PublicKey new_key() { return crypto::ed25519_generate().public_key; }
std::string b58(const PublicKey& k) { return util::base58_encode(k); }

class StakingTest : public account::test::AccountStoreTest {
 protected:
  StakingManager manager() {
    return StakingManager(db_, [this](std::string_view v) -> std::optional<std::uint64_t> {
      auto it = genesis_.find(std::string(v));
      if (it == genesis_.end()) return std::nullopt;
      return it->second;
    });
  }
  storage::ColumnFamily stakes() { return store().cf(storage::STAKE_CF); }
  void put_stake(const std::string& key, storage::BytesRef value) { ASSERT_TRUE(store().put(stakes(), key, value)); }
  std::optional<Bytes> stake_value(const std::string& key) { return *store().get(stakes(), key); }
  std::optional<std::uint64_t> amount(const std::string& key) {
    auto v = stake_value(key);
    return v ? read_stake_amount(*v) : std::nullopt;
  }
  DelegationRecord record(const PublicKey& d, const PublicKey& v) {
    return *load_delegation_record(*stake_value(delegation_key(d, v)), d, v, "test");
  }
  void put_record(const DelegationRecord& r) { put_stake(delegation_key(r.delegator, r.validator), encode_delegation_record(r)); }
  Status delegate(const PublicKey& d, const PublicKey& v, std::uint64_t amount, std::uint64_t slot) {
    return run(schedule_delegation(manager(), d, v, amount, slot));
  }
  Status unstake(const PublicKey& d, const PublicKey& v, std::uint64_t amount, std::uint64_t slot) {
    return run(begin_unstake(manager(), d, v, amount, slot));
  }
  Status transition(std::uint64_t epoch, const storage::DbWriterSender* writer = nullptr) {
    return run(apply_epoch_transition_via(writer, manager(), epoch));
  }
  u128 stored_balance(const PublicKey& k) {
    auto v = stored(b58(k));
    return v ? codec::compact_decode<account::AccountData>(*v)->balance : 0;
  }

  std::map<std::string, std::uint64_t> genesis_;
  PublicKey a_ = new_key(), b_ = new_key();
};

TEST_F(StakingTest, RecordCodecAndKeys) {
  DelegationRecord r{a_, b_, 1, 2, 3, 4, 5};
  Bytes bytes = encode_delegation_record(r);
  ASSERT_EQ(bytes.size(), kDelegationRecordLen);
  EXPECT_EQ(*load_delegation_record(bytes, a_, b_, "delegate"), r);
  bytes.push_back(0xAB);  // one trailing byte is ignored
  EXPECT_EQ(*load_delegation_record(bytes, a_, b_, "delegate"), r);

  auto mismatch = load_delegation_record(encode_delegation_record(DelegationRecord{b_, a_}), a_, b_, "delegate");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "delegation record identity mismatch in delegate: expected " + b58(a_) + " -> " + b58(b_) +
                                  ", found " + b58(b_) + " -> " + b58(a_));
  Bytes bad = encode_delegation_record(r);
  bad[0] = 31;
  EXPECT_TRUE(load_delegation_record(bad, a_, b_, "begin_unstake").error().starts_with("corrupt delegation record in begin_unstake: "));
  EXPECT_FALSE(load_delegation_record(ByteView(bad).first(119), a_, b_, "x"));

  EXPECT_EQ(delegation_key(a_, a_), "deleg:" + b58(a_) + ":" + b58(a_));
  EXPECT_EQ(activation_queue_key(10, a_, b_), "q_act:10:" + b58(a_) + ":" + b58(b_));
  EXPECT_EQ(validator_total_key(b_), "val_total:" + b58(b_));
  EXPECT_EQ(epoch_of_slot(172'799), 0u);
  EXPECT_EQ(epoch_of_slot(172'800), 1u);
  EXPECT_EQ(parse_queue_key(deactivation_queue_key(3, a_, b_)), std::pair(a_, b_));
  EXPECT_FALSE(parse_queue_key(deactivation_queue_key(3, a_, b_) + ":x"));
  EXPECT_FALSE(parse_queue_key("q_act:1:" + util::base58_encode(ByteView(a_).first(31)) + ":" + b58(b_)));
}

TEST_F(StakingTest, DelegationQueuesForTheNextEpoch) {
  ASSERT_TRUE(delegate(a_, b_, 0, 5));
  EXPECT_FALSE(stake_value(delegation_key(a_, b_)));

  ASSERT_TRUE(delegate(a_, b_, 100, 172'799));
  ASSERT_TRUE(delegate(a_, b_, 50, 172'799));
  EXPECT_EQ(record(a_, b_), (DelegationRecord{a_, b_, 0, 150, 0, 0, 0}));
  EXPECT_EQ(amount(activation_queue_key(1, a_, b_)), 150u);
  ASSERT_TRUE(delegate(a_, b_, UINT64_MAX, 172'800));
  EXPECT_EQ(record(a_, b_).pending_activation, UINT64_MAX);
  EXPECT_EQ(record(a_, b_).last_update_epoch, 1u);
  EXPECT_EQ(amount(activation_queue_key(2, a_, b_)), UINT64_MAX);

  put_stake(activation_queue_key(2, a_, b_), "1234567");
  auto corrupt = delegate(a_, b_, 1, 172'800);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "corrupt activation queue amount: expected 8 bytes, got 7");
  EXPECT_EQ(record(a_, b_).pending_activation, UINT64_MAX);  // nothing written
}

TEST_F(StakingTest, UnstakeTakesOnlyWhatIsActiveAndKeepsTheGenesisFloor) {
  EXPECT_EQ(unstake(a_, b_, 5, 0).error(), "delegation not found");
  put_record({a_, b_, 100, 40, 100, 0, 0});
  EXPECT_EQ(unstake(a_, b_, 5, 0).error(), "nothing to unstake");
  put_record({a_, b_, 100, 40, 30, 0, 0});
  ASSERT_TRUE(unstake(a_, b_, 1'000, 0));  // pending activation is not available
  EXPECT_EQ(record(a_, b_).pending_deactivation, 100u);
  EXPECT_EQ(amount(deactivation_queue_key(1, a_, b_)), 70u);

  genesis_[b58(b_)] = 100'000;
  put_record({b_, b_, 150'000, 0, 20'000, 0, 0});
  ASSERT_TRUE(unstake(b_, b_, 60'000, 345'600));
  EXPECT_EQ(record(b_, b_).pending_deactivation, 50'000u);
  EXPECT_EQ(record(b_, b_).last_update_epoch, 2u);
  EXPECT_EQ(amount(deactivation_queue_key(3, b_, b_)), 30'000u);

  put_record({b_, b_, 120'000, 0, 20'000, 0, 0});
  auto floor = unstake(b_, b_, 60'000, 345'600);
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error(),
            "Cannot unstake below genesis foundational stake (100000 tessel). Current active=120000, "
            "pending_deact=20000, genesis_floor=100000");

  put_record({a_, a_, 500, 0, 0, 0, 0});  // not a genesis validator: no floor
  ASSERT_TRUE(unstake(a_, a_, 500, 0));
  EXPECT_EQ(record(a_, a_).pending_deactivation, 500u);
}

TEST_F(StakingTest, EpochTransitionWorkedExample) {
  const PublicKey d = a_, v = b_;
  auto seed = [&] {
    put_record({d, v, 1'000, 500, 300, 0, 0});
    put_stake(activation_queue_key(7, d, v), storage::le8(500));
    put_stake(deactivation_queue_key(7, d, v), storage::le8(300));
    put_stake(validator_total_key(v), storage::le8(5'000));
  };
  seed();
  ASSERT_TRUE(transition(6));
  EXPECT_EQ(record(d, v), (DelegationRecord{d, v, 1'000, 500, 300, 0, 0}));
  EXPECT_EQ(stored_balance(d), 0u);

  put_account(b58(d), {10, Bytes{1}});
  ASSERT_TRUE(transition(7));
  EXPECT_EQ(record(d, v), (DelegationRecord{d, v, 1'200, 0, 0, 0, 0}));
  EXPECT_FALSE(stake_value(activation_queue_key(7, d, v)));
  EXPECT_FALSE(stake_value(deactivation_queue_key(7, d, v)));
  EXPECT_EQ(amount(validator_total_key(v)), 5'200u);
  EXPECT_EQ(*codec::compact_decode<account::AccountData>(*stored(b58(d))), (account::AccountData{310, Bytes{1}}));
  EXPECT_TRUE(account::DIRTY_ACCOUNTS().contains(b58(d)));
  ASSERT_TRUE(transition(7));  // nothing left to apply
  EXPECT_EQ(stored_balance(d), 310u);
}

TEST_F(StakingTest, EpochTransitionSkipsWhatItCannotReadAndStartsGenesisTotals) {
  const PublicKey v = b_;
  genesis_[b58(v)] = 1'000;
  put_record({a_, v, 0, 40, 0, 0, 25});
  put_stake(activation_queue_key(3, a_, v), storage::le8(40));  // E - 3: applied
  put_stake(activation_queue_key(7, a_, v), storage::le8(1));   // E + 1: waits
  const std::string pair = ":" + b58(a_) + ":" + b58(v);
  for (const std::string& k : {"q_act:-1" + pair, "q_act:+" + pair, "q_act:1x" + pair, "q_act:1:" + b58(a_)}) {
    put_stake(k, storage::le8(1));
  }
  put_stake("q_deact:1" + pair, "1234567");
  ASSERT_TRUE(transition(6));
  EXPECT_EQ(record(a_, v), (DelegationRecord{a_, v, 40, 0, 0, 0, 0}));
  EXPECT_EQ(amount(validator_total_key(v)), 1'040u);
  EXPECT_EQ(stored_balance(a_), 25u);  // the withdrawable sweep
  EXPECT_TRUE(stake_value(activation_queue_key(7, a_, v)));
  EXPECT_TRUE(stake_value("q_act:-1" + pair));
  EXPECT_TRUE(stake_value("q_deact:1" + pair));

  put_stake(std::string("\xff\xfe", 2), "x");
  put_stake(deactivation_queue_key(6, a_, v), storage::le8(0));
  EXPECT_EQ(transition(6).error(), "invalid stake key during withdrawable sweep: invalid utf-8 sequence");
}

// Random delegations, unstakes and transitions with a write fault anywhere: what each
// delegator holds (balance plus stake) never changes in the stored state.
TEST_F(StakingTest, BalancePlusStakeSurvivesFaultsAndRestarts) {
  std::mt19937_64 rng(7);
  std::vector<PublicKey> keys = {new_key(), new_key(), new_key()};
  const PublicKey validator = keys[0];
  for (const auto& k : keys) put_account(b58(k), {1'000'000, std::nullopt});
  std::bernoulli_distribution fault(0.3);
  FakeWriter writer([&](storage::DbWriterCommand& command, std::size_t) {
    auto* apply = std::get_if<storage::ApplyBatchAck>(&command);
    if (!apply) return;
    if (fault(rng)) return apply->ack.send_error("injected fault");
    if (auto st = store().write(apply->batch); !st) return apply->ack.send_error(st.error());
    apply->ack.send_ok();
  });
  auto holdings = [&](const PublicKey& k) {
    u128 total = stored_balance(k);
    if (auto v = stake_value(delegation_key(k, validator))) {
      auto r = *load_delegation_record(*v, k, validator, "test");
      total += r.active_amount + r.pending_activation + r.withdrawable;
    }
    return total;
  };
  std::uint64_t slot = 0;
  for (int step = 0; step < 60; ++step) {
    const PublicKey& k = keys[rng() % keys.size()];
    const std::uint64_t amt = 1 + rng() % 5'000;
    switch (rng() % 3) {
      case 0: {  // a delegation debits the account in the same stored state
        if (stored_balance(k) < amt) break;
        ASSERT_TRUE(delegate(k, validator, amt, slot));
        put_account(b58(k), {stored_balance(k) - amt, std::nullopt});
        break;
      }
      case 1:
        (void)unstake(k, validator, amt, slot);
        break;
      default:
        slot += kSlotsPerEpoch;
        (void)transition(epoch_of_slot(slot), writer.sender());
        break;
    }
    account::test::clear_account_globals();  // a restart: only the stored state remains
    for (const auto& key : keys) ASSERT_EQ(holdings(key), u128{1'000'000}) << step;
  }
}

}  // namespace
}  // namespace velta::staking
