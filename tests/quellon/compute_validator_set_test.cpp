#include <gtest/gtest.h>

#include <stdexcept>

#include "quellon/quellon_validator_manager.hpp"
#include "runtime/testing.hpp"
#include "storage/store.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"

namespace velta::quellon {
namespace {

using namespace std::chrono_literals;

TEST(EffectiveDelegatedStake, WarmUpTable) {
  struct Case {
    std::uint64_t activation;
    std::uint64_t deactivation;
    double rate;
    std::uint64_t epoch;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, UINT64_MAX, 0.25, 0, 1000},   // activated at genesis: full at once
      {1, UINT64_MAX, 0.25, 0, 0},      // not active yet
      {3, UINT64_MAX, 0.25, 5, 500},    // f = 0.5
      {3, UINT64_MAX, 0.25, 3, 0},      // f = 0 at its activation epoch
      {3, UINT64_MAX, 0.0, 4, 1000},    // rate 0 counts as 1.0
      {3, UINT64_MAX, -1.0, 4, 1000},   // so does a negative rate
      {3, UINT64_MAX, 0.3, 4, 300},     // truncated toward zero
      {3, UINT64_MAX, 0.25, 100, 1000}, // warmed up
      {0, 7, 0.25, 6, 1000},
      {0, 7, 0.25, 7, 0},               // at the deactivation epoch
  };
  for (const auto& c : cases) {
    Delegation d{"vote_V", 1000, c.activation, c.deactivation, c.rate};
    EXPECT_EQ(effective_delegated_stake(d, c.epoch), c.expected)
        << c.activation << " " << c.rate << " @" << c.epoch;
  }
  Delegation huge{"vote_V", UINT64_MAX, 1, UINT64_MAX, 0.999};
  EXPECT_EQ(effective_delegated_stake(huge, 2), static_cast<std::uint64_t>(0.999 * 18446744073709551616.0));
}

class ComputeSetTest : public ::testing::Test {
 protected:
  ComputeSetTest() {
    auto store = storage::Store::open(dir_.sub("db"), std::vector<std::string_view>{"default", "vote_accounts",
                                                                                    "stake_accounts"});
    if (!store) throw std::runtime_error(store.error());
    db_ = *store;
    manager_ = std::make_unique<QuellonValidatorManager>(db_);
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::run_to_completion(std::move(task));
  }
  void vote(const std::string& id, std::uint8_t commission = 0) {
    ASSERT_TRUE(run(manager_->store_vote_account("vote_" + id, id, id, id, commission)));
  }
  void stake(const std::string& name, const std::string& voter, std::uint64_t amount, std::uint64_t activation = 0) {
    ASSERT_TRUE(run(manager_->store_stake_account(name, voter, "S", "W", amount, activation)));
  }

  test_support::TempDir dir_;
  std::shared_ptr<storage::Store> db_;
  std::unique_ptr<QuellonValidatorManager> manager_;
};

TEST_F(ComputeSetTest, SumsStakePerVoteAccountLargestFirstTiesByKey) {
  vote("B", 7);
  vote("A");
  vote("C");
  vote("Z");  // no stake: no entry
  stake("stake_B1", "vote_B", 300);
  stake("stake_B2", "vote_B", 200);  // two delegations, one entry
  stake("stake_A", "vote_A", 500);
  stake("stake_C", "vote_C", 900);
  stake("stake_M", "vote_M", 10'000);  // delegated to a vote key without an account
  stake("stake_L", "vote_C", 50, 1);   // not active at epoch 0

  test_support::CapturedLog log("info");
  auto set = run(manager_->compute_validator_set(0));
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->size(), 3U);
  EXPECT_EQ((*set)[0].identity, "C");
  EXPECT_EQ((*set)[0].stake, 900U);
  EXPECT_EQ((*set)[1].identity, "A");  // 500 each: A before B
  EXPECT_EQ((*set)[2].identity, "B");
  EXPECT_EQ((*set)[2].vote_account, "vote_B");
  EXPECT_EQ((*set)[2].commission, 7);
  EXPECT_TRUE((*set)[2].is_online);
  EXPECT_TRUE(log.contains("Computing validator set for epoch 0..."));
  EXPECT_TRUE(log.contains("   Found 4 vote accounts"));
  EXPECT_TRUE(log.contains("   Found 6 stake accounts"));
  EXPECT_TRUE(log.contains("Computed 3 validators with total stake: 1900"));

  auto cache = manager_->cache->try_read();
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)->epoch, 0U);
  EXPECT_EQ((*cache)->total_stake, 1900U);
  EXPECT_EQ((*cache)->validators, *set);
}

TEST_F(ComputeSetTest, SameEpochWithinAMinuteIsAnsweredFromTheCache) {
  util::FakeMonotonicClock clock(util::MonotonicClock::time_point(1000s));
  util::ScopedMonotonicClock scoped(clock);
  vote("A");
  stake("stake_A", "vote_A", 500);
  ASSERT_TRUE(run(manager_->compute_validator_set(0)));
  stake("stake_A2", "vote_A", 500);

  clock.advance(59s);
  test_support::CapturedLog log("info");
  EXPECT_EQ(run(manager_->compute_validator_set(0))->at(0).stake, 500U);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(run(manager_->compute_validator_set(1))->at(0).stake, 1000U);  // another epoch
  clock.advance(61s);
  stake("stake_A3", "vote_A", 500);
  EXPECT_EQ(run(manager_->compute_validator_set(1))->at(0).stake, 1500U);  // stale
}

TEST_F(ComputeSetTest, NoActiveStakeGivesAnEmptySet) {
  vote("A");
  stake("stake_A", "vote_A", 500, 2);
  auto set = run(manager_->compute_validator_set(0));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->empty());
  EXPECT_EQ((*manager_->cache->try_read())->total_stake, 0U);
}

TEST_F(ComputeSetTest, OneCorruptRecordFailsTheComputationAndKeepsTheCache) {
  vote("A");
  stake("stake_A", "vote_A", 500);
  // An envelope that decodes, holding a stake state that does not.
  ProgramAccount broken{"stake_X", AccountOwner::Stake, 0, Bytes{9, 9}};
  ASSERT_TRUE(db_->put(db_->cf("stake_accounts"), "stake_X", *codec::compact_encode(broken)));
  auto set = run(manager_->compute_validator_set(0));
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().find("stake_X") != std::string::npos) << set.error();
  EXPECT_EQ((*manager_->cache->try_read())->epoch, UINT64_MAX);

  ASSERT_TRUE(db_->del(db_->cf("stake_accounts"), "stake_X"));
  ProgramAccount bad_vote{"vote_Y", AccountOwner::Vote, 0, Bytes{1}};
  ASSERT_TRUE(db_->put(db_->cf("vote_accounts"), "vote_Y", *codec::compact_encode(bad_vote)));
  EXPECT_FALSE(run(manager_->compute_validator_set(0)));
}

}  // namespace
}  // namespace velta::quellon
