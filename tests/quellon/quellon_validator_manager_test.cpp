#include "quellon/quellon_validator_manager.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/testing.hpp"
#include "storage/store.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace velta::quellon {
namespace {

class QuellonStoreTest : public ::testing::Test {
 protected:
  QuellonStoreTest() {
    auto store = storage::Store::open(dir_.sub("db"), std::vector<std::string_view>{"default", "vote_accounts",
                                                                                    "stake_accounts"});
    if (!store) throw std::runtime_error(store.error());
    db_ = *store;
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::run_to_completion(std::move(task));
  }
  test_support::TempDir dir_;
  std::shared_ptr<storage::Store> db_;
};

TEST_F(QuellonStoreTest, VoteAccountsAreStoredFreshAndLoaded) {
  QuellonValidatorManager manager(db_);
  EXPECT_TRUE(run(manager.load_vote_accounts())->empty());
  test_support::CapturedLog log("info");
  ASSERT_TRUE(run(manager.store_vote_account("vote_V", "V", "voter", "withdrawer", 7)));
  EXPECT_TRUE(log.contains("Created vote account vote_V for validator V"));
  auto loaded = run(manager.load_vote_accounts());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1U);
  const ProgramAccount& envelope = loaded->at("vote_V");
  EXPECT_EQ(envelope.pubkey, "vote_V");
  EXPECT_EQ(envelope.owner, AccountOwner::Vote);
  EXPECT_EQ(envelope.balance, 2'282'880U);
  EXPECT_EQ(envelope.data.size(), 50U + 1 + 5 + 10);
  auto vote = vote_account_of(envelope);
  ASSERT_TRUE(vote);
  EXPECT_EQ(*vote, (VoteAccount{"V", "voter", "withdrawer", 7, std::nullopt, 0, 0, {}}));

  // A later store replaces the record with a fresh one.
  VoteAccount credited = *vote;
  credited.credits = 9;
  credited.votes.push_back(Vote{{1}, "h", 5});
  auto replaced = *new_vote_program_account("vote_V", credited, 1);
  ASSERT_TRUE(db_->put(db_->cf("vote_accounts"), "vote_V", *codec::compact_encode(replaced)));
  ASSERT_TRUE(run(manager.store_vote_account("vote_V", "V", "voter", "withdrawer", 7)));
  EXPECT_EQ(*vote_account_of(run(manager.load_vote_accounts())->at("vote_V")), *vote);
}

TEST_F(QuellonStoreTest, StakeAccountsCarryTheReserve) {
  QuellonValidatorManager manager(db_);
  test_support::CapturedLog log("info");
  ASSERT_TRUE(run(manager.store_stake_account("stake_V", "vote_V", "S", "W", 0, 0)));
  EXPECT_TRUE(log.contains("Created stake account stake_V with 0 tessel delegated to vote_V"));
  auto loaded = run(manager.load_stake_accounts());
  ASSERT_TRUE(loaded) << loaded.error();
  const ProgramAccount& envelope = loaded->at("stake_V");
  EXPECT_EQ(envelope.owner, AccountOwner::Stake);
  EXPECT_EQ(envelope.balance, 1'000'000U);
  EXPECT_EQ(envelope.data.size(), 65U + 1 + 1 + 6);
  auto stake = stake_account_of(envelope);
  ASSERT_TRUE(stake);
  EXPECT_EQ(*stake, (StakeAccount{Delegation{"vote_V", 0, 0, UINT64_MAX, 0.25}, 1'000'000, "S", "W"}));
  EXPECT_EQ(codec::compact_encode(StakeAccount{std::nullopt, 0, "S", "W"})->size(), 25U + 2);

  ASSERT_TRUE(run(manager.store_stake_account("stake_X", "vote_X", "S", "W", 5'000, 3)));
  EXPECT_EQ(run(manager.load_stake_accounts())->at("stake_X").balance, 1'005'000U);
}

TEST_F(QuellonStoreTest, ExistenceAndMissingFamilies) {
  QuellonValidatorManager manager(db_);
  EXPECT_EQ(run(manager.account_exists("nope", "k")).error(), "Column family nope not found");
  EXPECT_FALSE(*run(manager.account_exists("vote_accounts", "vote_V")));
  ASSERT_TRUE(run(manager.store_vote_account("vote_V", "V", "V", "V", 0)));
  EXPECT_TRUE(*run(manager.account_exists("vote_accounts", "vote_V")));

  test_support::TempDir other;
  auto bare = storage::Store::open(other.sub("db"), std::vector<std::string_view>{"default"});
  ASSERT_TRUE(bare);
  QuellonValidatorManager without(*bare);
  EXPECT_EQ(run(without.store_vote_account("k", "V", "V", "V", 0)).error(), "Vote accounts CF not found");
  EXPECT_EQ(run(without.store_stake_account("k", "V", "V", "V", 0, 0)).error(), "Stake accounts CF not found");
  EXPECT_EQ(run(without.load_vote_accounts()).error(), "Vote accounts CF not found");
  EXPECT_EQ(run(without.load_stake_accounts()).error(), "Stake accounts CF not found");
}

TEST_F(QuellonStoreTest, OneBadEntryFailsTheWholeLoad) {
  QuellonValidatorManager manager(db_);
  ASSERT_TRUE(run(manager.store_stake_account("stake_A", "vote_A", "S", "W", 1, 0)));
  ASSERT_TRUE(db_->put(db_->cf("stake_accounts"), "stake_B", Bytes{1, 2, 3}));
  auto loaded = run(manager.load_stake_accounts());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Failed to deserialize stake account: ")) << loaded.error();

  // Owner index 2 decodes; 3 does not.
  ProgramAccount other{"vote_O", AccountOwner::Other, 0, {}};
  Bytes bytes = *codec::compact_encode(other);
  EXPECT_TRUE(codec::compact_decode<ProgramAccount>(bytes));
  bytes[8 + 6] = 3;
  EXPECT_FALSE(codec::compact_decode<ProgramAccount>(bytes));
  ASSERT_TRUE(db_->put(db_->cf("vote_accounts"), "vote_O", bytes));
  EXPECT_TRUE(run(manager.load_vote_accounts()).error().starts_with("Failed to deserialize vote account: "));
}

TEST_F(QuellonStoreTest, TheCacheStartsEmpty) {
  QuellonValidatorManager manager(db_);
  auto cache = manager.cache->try_read();
  ASSERT_TRUE(cache);
  EXPECT_TRUE((*cache)->validators.empty());
  EXPECT_EQ((*cache)->epoch, UINT64_MAX);
  EXPECT_EQ((*cache)->total_stake, 0U);
}

}  // namespace
}  // namespace velta::quellon
