#include "validator/delta_apply.hpp"

#include <gtest/gtest.h>

#include <map>

#include "metrics/metrics.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "validator/refresh_commit.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using Op = ValidatorDeltaOp;
using test::info;
using test::kMin;
using test::test_id;
using test::test_key;

crypto::Ed25519KeyPair key_pair(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
}

// The record of validator `n` signed by its own key for `epoch`.
std::string signed_json(std::uint8_t n, std::uint64_t stake, bool online, std::uint64_t epoch) {
  return delta_json(info(n, stake, online), epoch, key_pair(n));
}
std::string unsigned_json(std::uint8_t n, std::uint64_t stake, bool online) {
  return validator_info_json(info(n, stake, online));
}

std::uint64_t skew_rejects() { return metrics::metric_cells().validator_skew_rejects_total.load(); }

class DeltaApplyTest : public ::testing::Test {
 protected:
  DeltaApplyTest() {
    rules_.limits = {2, 4};
    rules_.current_slot = [this] { return slot_; };
    rules_.authoritative_stake = [this](std::string_view id) {
      auto it = stakes_.find(std::string(id));
      return it == stakes_.end() ? std::uint64_t{0} : it->second;
    };
    rules_.own_key = test_key(1);
    reset({info(3, 2 * kMin, true)}, 10);
  }
  void reset(std::vector<ValidatorInfo> validators, std::uint64_t epoch) {
    auto guard = manager_->cached_set->try_write();
    (*guard)->validators = std::move(validators);
    (*guard)->epoch = epoch;
  }
  void apply(std::string json, std::uint64_t epoch, Op op) {
    runtime::run_to_completion(apply_validator_delta(*manager_, std::move(json), epoch, op, rules_));
    const auto& list = set().validators;
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].public_key, list[i].public_key);
  }
  ValidatorSet set() { return runtime::run_to_completion(manager_->get_validator_set()); }
  const ValidatorInfo* find(std::uint8_t n) {
    static thread_local ValidatorSet copy;
    copy = set();
    for (const auto& v : copy.validators) {
      if (v.public_key == test_key(n)) return &v;
    }
    return nullptr;
  }

  std::shared_ptr<ValidatorSetManager> manager_ =
      std::make_shared<ValidatorSetManager>(nullptr, std::make_shared<SetLock>(), nullptr);
  DeltaApplyRules rules_;
  std::optional<std::uint64_t> slot_;
  std::map<std::string, std::uint64_t> stakes_{{test_id(1), 5 * kMin}, {test_id(2), 5 * kMin}, {test_id(3), 2 * kMin}};
};

TEST_F(DeltaApplyTest, TheEpochSkewGateAndTheOrderCheck) {
  struct Case {
    std::uint64_t epoch;
    std::optional<std::uint64_t> slot;
    bool applied;
    std::uint64_t counted;
    std::uint64_t set_epoch;
  };
  const Case cases[] = {
      {13, std::nullopt, false, 1, 10}, {12, std::nullopt, true, 0, 12}, {6, std::nullopt, false, 0, 10},
      {5, std::nullopt, false, 1, 10},  {21, 3'456'000, true, 0, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.epoch);
    reset({info(3, 2 * kMin, true)}, 10);
    slot_ = c.slot;
    const auto before = skew_rejects();
    test_support::CapturedLog log("trace");
    apply(signed_json(2, 5 * kMin, true, c.epoch), c.epoch, Op::Update);
    EXPECT_EQ(skew_rejects() - before, c.counted);
    EXPECT_EQ(find(2) != nullptr, c.applied);
    EXPECT_EQ(set().epoch, c.set_epoch);
    if (!c.applied && c.counted == 0) {
      EXPECT_FALSE(log.contains("Applied") || log.contains("Ignoring"));  // dropped without a trace
    }
  }
}

TEST_F(DeltaApplyTest, ABadSignatureDropsTheDelta) {
  test_support::CapturedLog log("warn");
  auto json = signed_json(2, 5 * kMin, true, 10);
  const auto at = json.find("\"signature_b58\":\"") + 17;
  const auto end = json.find('"', at);
  json.replace(at, end - at, util::base58_encode(Bytes(63, 7)));
  apply(json, 10, Op::Update);
  EXPECT_FALSE(find(2));
  EXPECT_TRUE(log.contains("[VALIDATOR DELTA] Signature length 63 invalid for key "));

  apply(delta_json(info(2, 5 * kMin, true), 10, key_pair(5)), 10, Op::Update);  // signed by another key
  EXPECT_FALSE(find(2));
  EXPECT_TRUE(log.contains("[VALIDATOR DELTA] Signature invalid for validator "));
}

TEST_F(DeltaApplyTest, UnsignedDeltasEditTheListButNeverTheEpoch) {
  test_support::CapturedLog log("warn");
  apply(unsigned_json(2, 1'000, true), 12, Op::Add);
  const auto* added = find(2);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->stake, 5 * kMin);  // the authoritative stake
  EXPECT_FALSE(added->is_online);
  EXPECT_FALSE(added->last_seen);
  EXPECT_EQ(set().epoch, 10U);
  EXPECT_EQ(set().total_stake, 7 * kMin);
  EXPECT_TRUE(log.contains("[CONSENSUS SECURITY] Ignoring gossip stake claim for " + test_id(2).substr(0, 12) +
                           ": claimed=1000, authoritative=5000000000"));

  stakes_[test_id(3)] = 4 * kMin;
  apply(unsigned_json(3, 4 * kMin, false), 12, Op::Update);
  EXPECT_EQ(find(3)->stake, 4 * kMin);
  EXPECT_TRUE(find(3)->is_online);  // only the stake changes
  EXPECT_EQ(set().epoch, 10U);
}

TEST_F(DeltaApplyTest, OnlineMarksOfVerifiedAddAndUpdate) {
  reset({info(2, 5 * kMin, false), info(3, 2 * kMin, true)}, 10);
  apply(signed_json(2, 5 * kMin, true, 10), 10, Op::Add);
  EXPECT_TRUE(find(2)->is_online);
  apply(signed_json(2, 5 * kMin, false, 10), 10, Op::Add);
  EXPECT_TRUE(find(2)->is_online);  // an Add never switches offline
  apply(signed_json(2, 5 * kMin, false, 11), 11, Op::Update);
  EXPECT_FALSE(find(2)->is_online);
  EXPECT_EQ(set().epoch, 11U);
}

TEST_F(DeltaApplyTest, RemovalsTheOwnKeyAndUnstakedValidators) {
  test_support::CapturedLog log("trace");
  apply(signed_json(3, 2 * kMin, true, 10), 10, Op::Remove);
  EXPECT_TRUE(find(3));
  EXPECT_TRUE(log.contains("[CONSENSUS SECURITY] Ignoring gossip removal of staked validator " + test_id(3).substr(0, 12)));

  reset({info(4, 0, true), info(4, 0, false), info(3, 2 * kMin, true)}, 10);
  apply(signed_json(4, 0, false, 11), 11, Op::Remove);
  EXPECT_FALSE(find(4));
  EXPECT_EQ(set().epoch, 11U);
  EXPECT_TRUE(log.contains("[VALIDATOR DELTA] Applied Remove epoch=11 now validators=1 total_stake=2000000000"));

  apply(signed_json(4, 0, true, 11), 11, Op::Add);
  EXPECT_FALSE(find(4));
  EXPECT_TRUE(log.contains("[CONSENSUS SECURITY] Ignoring unstaked gossip validator " + test_id(4).substr(0, 12)));

  apply(signed_json(1, 5 * kMin, false, 11), 11, Op::Update);
  EXPECT_FALSE(find(1));
  EXPECT_TRUE(log.contains("[SELF-EXCLUSION] Ignoring delta operation Update on self validator"));
}

TEST_F(DeltaApplyTest, StaticListAndUndecodableRecords) {
  test_support::CapturedLog log("info");
  rules_.configured = [](std::string_view id) { return id != test_id(2); };
  apply(signed_json(2, 5 * kMin, true, 10), 10, Op::Add);
  EXPECT_FALSE(find(2));
  EXPECT_TRUE(log.contains("[STATIC VALIDATORS] Ignoring delta for non-configured validator " + test_id(2).substr(0, 12)));
  apply("{not json", 10, Op::Add);
  EXPECT_TRUE(log.contains("[VALIDATOR DELTA] Failed to parse delta validator JSON: "));
  apply(R"({"public_key":[1,2],"stake":1,"is_online":true})", 10, Op::Add);
  EXPECT_TRUE(log.contains("[VALIDATOR DELTA] Failed to map JSON to ValidatorInfo: "));
}

TEST(GossipAdmission, ConfiguredValidatorsAndStakeClaims) {
  EXPECT_TRUE(is_configured_validator("not base58 at all", std::nullopt));
  const StaticValidatorSet only_two = std::set<ValidatorKey>{test_key(2)};
  EXPECT_TRUE(is_configured_validator(test_id(2), only_two));
  EXPECT_FALSE(is_configured_validator(test_id(3), only_two));
  EXPECT_FALSE(is_configured_validator(util::base58_encode(Bytes(31, 1)), only_two));
  EXPECT_FALSE(is_configured_validator(util::base58_encode(Bytes(33, 1)), only_two));
  EXPECT_FALSE(is_configured_validator(test_id(2), std::set<ValidatorKey>{}));

  const auto authoritative = [](std::string_view id) -> std::uint64_t { return id == test_id(2) ? 5'000 : 0; };
  test_support::CapturedLog log("warn");
  auto exact = info(2, 5'000);
  EXPECT_TRUE(check_gossip_stake_claim(exact, authoritative));
  EXPECT_TRUE(log.lines().empty());
  auto low = info(2, 1'000);
  EXPECT_TRUE(check_gossip_stake_claim(low, authoritative));
  EXPECT_EQ(low.stake, 5'000U);
  EXPECT_EQ(log.lines().size(), 1U);
  auto none = info(3, 1'000);
  EXPECT_FALSE(check_gossip_stake_claim(none, authoritative));
  EXPECT_EQ(none.stake, 1'000U);
}

}  // namespace
}  // namespace velta::validator
