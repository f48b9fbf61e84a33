#include "validator/quic_validator_messages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "runtime/testing.hpp"
#include "support.hpp"
#include "testing/captured_log.hpp"
#include "validator/validator_set_broadcast.hpp"

namespace velta::validator::test::quic_messages {
namespace {

using util::log::Level;

// Stakes this node holds, a policy that refuses some keys, and the minimum rule.
struct Rules {
  std::map<std::string, std::uint64_t> stakes;
  std::set<std::string> refused;
  std::vector<std::pair<std::string, std::uint64_t>> persisted;

  ValidatorMessageRules get() {
    ValidatorMessageRules r;
    r.allowed = [this](std::string_view id) { return !refused.contains(std::string(id)); };
    r.authoritative_stake = [this](std::string_view id) {
      auto it = stakes.find(std::string(id));
      return it == stakes.end() ? 0 : it->second;
    };
    r.canonicalize = [](ValidatorInfo& v, std::string_view) {
      if (v.stake != 0 && v.stake < kMin) v.stake = 0;
    };
    r.min_stake = [] { return kMin; };
    r.spawn_persist = [this](std::string id, std::uint64_t stake) { persisted.emplace_back(std::move(id), stake); };
    return r;
  }
};

ValidatorInfo seen(ValidatorInfo v) {
  v.last_seen = util::monotonic_now();
  return v;
}

const ValidatorInfo* find(const ValidatorSet& set, std::uint8_t n) {
  for (const auto& v : set.validators) {
    if (v.public_key == test_key(n)) return &v;
  }
  return nullptr;
}

TEST(ValidatorSetMergeTest, MergeTable) {
  Rules rules;
  rules.stakes = {{test_id(1), 5 * kMin}, {test_id(2), 2 * kMin}, {test_id(3), 3 * kMin}, {test_id(6), 4 * kMin}};
  rules.refused = {test_id(4), test_id(5)};
  ValidatorSet set;
  auto signer = std::make_shared<const crypto::Ed25519KeyPair>(crypto::ed25519_generate());
  ValidatorInfo local1 = info(1, 7 * kMin, false);
  local1.signing_key = signer;
  local1.slash_count = 2;
  set.validators = {local1, seen(info(2, kMin, true)), info(5, 9 * kMin, true), info(6, 4 * kMin, true)};
  // Peers claim 100 times the stake and report everyone online.
  std::vector<ValidatorInfo> incoming = {info(3, 100 * kMin, true), info(1, 100 * kMin, true),
                                         info(2, 100 * kMin, true), info(4, 100 * kMin, true)};
  test_support::CapturedLog log;
  merge_validator_set(set, incoming, rules.get(), kSnapshotMerge);

  ASSERT_EQ(set.validators.size(), 4u);  // 1, 2, 3 and the local 6; 4 and 5 refused
  EXPECT_TRUE(std::is_sorted(set.validators.begin(), set.validators.end(),
                             [](const auto& a, const auto& b) { return a.public_key < b.public_key; }));
  struct Row {
    std::uint8_t n;
    std::uint64_t stake;
    bool online;
  };
  for (const Row& row : {Row{1, 7 * kMin, false},  // the local stake is higher than the authoritative one
                         Row{2, 2 * kMin, true},   // authoritative above local; seen locally while online
                         Row{3, 3 * kMin, false},  // new: authoritative, never online from a peer
                         Row{6, 4 * kMin, true}}) {
    SCOPED_TRACE(int(row.n));
    const ValidatorInfo* v = find(set, row.n);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->stake, row.stake);
    EXPECT_EQ(v->is_online, row.online);
  }
  EXPECT_EQ(find(set, 1)->signing_key, signer);
  EXPECT_EQ(find(set, 1)->slash_count, 2u);
  EXPECT_EQ(set.total_stake, 16 * kMin);
  EXPECT_TRUE(log.contains("[STATIC VALIDATORS] Dropping snapshot validator " + test_id(4).substr(0, 12)));
  EXPECT_TRUE(log.contains("[STATIC VALIDATORS] Dropping cached snapshot validator " + test_id(5).substr(0, 12)));
}

TEST(ValidatorSetMergeTest, SnapshotAndSyncEpochs) {
  Rules rules;
  rules.stakes = {{test_id(1), 2 * kMin}};
  SetLock lock(ValidatorSet{{info(1, 2 * kMin)}, 2 * kMin, 50});
  auto r = rules.get();
  const std::string list = validator_list_json({info(1, 9 * kMin)});
  test_support::CapturedLog log;
  runtime::run_to_completion(handle_validator_set_snapshot(lock, r, test_id(9), list, 9 * kMin, 10));
  EXPECT_EQ(lock.try_read().value()->epoch, 10u);
  EXPECT_TRUE(log.has("⚠️ Snapshot total_stake mismatch local=2000000000 advertised=9000000000", Level::warn));
  EXPECT_TRUE(log.has("📋 [SNAPSHOT] Accepted ValidatorSetSnapshot from non-registered peer", Level::debug));

  runtime::run_to_completion(handle_validator_set_sync(lock, r, validator_set_json(ValidatorSet{{}, 0, 70})));
  EXPECT_EQ(lock.try_read().value()->epoch, 70u);
  runtime::run_to_completion(handle_validator_set_sync(lock, r, list));
  EXPECT_EQ(lock.try_read().value()->epoch, 70u);
  EXPECT_TRUE(log.contains("(vec fallback)"));
  runtime::run_to_completion(handle_validator_set_sync(lock, r, "{\"other\":1}"));
  EXPECT_TRUE(log.has("⚠️ Failed to parse validator_set (legacy sync) json: shape mismatch", Level::warn));
  EXPECT_EQ(lock.try_read().value()->validators.size(), 1u);
}

TEST(ValidatorSetMergeTest, DeltaOperations) {
  Rules rules;
  rules.stakes = {{test_id(1), 2 * kMin}, {test_id(2), 3 * kMin}};
  SetLock lock(ValidatorSet{{info(1, 5 * kMin, true)}, 5 * kMin, 50});
  auto r = rules.get();
  const auto delta = [&](std::uint8_t n, ValidatorDeltaOp op, std::uint64_t epoch) {
    runtime::run_to_completion(
        handle_validator_set_delta(lock, r, validator_info_json(info(n, 100 * kMin, true)), op, epoch));
  };
  delta(1, ValidatorDeltaOp::Update, 10);  // never lowers, never takes the claim
  EXPECT_EQ(lock.try_read().value()->validators[0].stake, 5 * kMin);
  EXPECT_EQ(lock.try_read().value()->epoch, 50u);
  delta(1, ValidatorDeltaOp::Remove, 60);  // only marks offline
  ASSERT_EQ(lock.try_read().value()->validators.size(), 1u);
  EXPECT_FALSE(lock.try_read().value()->validators[0].is_online);
  EXPECT_EQ(lock.try_read().value()->epoch, 60u);
  delta(1, ValidatorDeltaOp::Add, 1);  // may lower, to the authoritative stake
  EXPECT_EQ(lock.try_read().value()->validators[0].stake, 2 * kMin);
  delta(2, ValidatorDeltaOp::Add, 1);
  ASSERT_EQ(lock.try_read().value()->validators.size(), 2u);
  EXPECT_EQ(find(*lock.try_read().value(), 2)->stake, 3 * kMin);
  EXPECT_EQ(lock.try_read().value()->total_stake, 5 * kMin);
}

TEST(ValidatorSetMergeTest, AnnouncementStoresTheAuthoritativeStake) {
  Rules rules;
  rules.stakes = {{test_id(1), 2 * kMin}, {test_id(2), kMin / 2}};
  SetLock lock{ValidatorSet{}};
  auto r = rules.get();
  test_support::CapturedLog log;
  runtime::run_to_completion(handle_validator_announcement(lock, r, test_id(1), 100 * kMin, "inactive"));
  EXPECT_TRUE(lock.try_read().value()->validators.empty());
  runtime::run_to_completion(handle_validator_announcement(lock, r, test_id(2), 100 * kMin, "active"));
  EXPECT_TRUE(log.contains("as observer/non-voting (announced_stake=100000000000, authoritative_stake=500000000"));
  EXPECT_TRUE(lock.try_read().value()->validators.empty());
  runtime::run_to_completion(handle_validator_announcement(lock, r, test_id(1), 100 * kMin, "active"));
  ASSERT_EQ(lock.try_read().value()->validators.size(), 1u);
  EXPECT_EQ(lock.try_read().value()->validators[0].stake, 2 * kMin);
  EXPECT_EQ(lock.try_read().value()->total_stake, 2 * kMin);
  EXPECT_EQ(rules.persisted, (std::vector<std::pair<std::string, std::uint64_t>>{{test_id(1), 2 * kMin}}));
}

crypto::Ed25519KeyPair record_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
}

std::string record_signature(std::uint8_t n, std::uint64_t stake, std::uint64_t epoch) {
  const auto kp = record_key(n);
  return util::base58_encode(crypto::ed25519_sign(kp, validator_record_message(kp.public_key, stake, true, 1'000, epoch)));
}

TEST(ValidatorSetMergeTest, SignedRecordsPersistTheAuthoritativeStake) {
  struct Calls {
    std::vector<std::pair<std::string, std::uint64_t>> deltas, overrides;
    std::vector<std::string> registered;
  };
  const auto services_for = [](Calls& calls) {
    ValidatorRecordServices s;
    s.apply_delta = [&calls](std::string json, std::uint64_t epoch) -> runtime::Task<void> {
      calls.deltas.emplace_back(std::move(json), epoch);
      co_return;
    };
    s.ensure_registered = [&calls](std::string id) -> runtime::Task<Status> {
      calls.registered.push_back(std::move(id));
      co_return Status{};
    };
    s.override_stake = [&calls](std::string id, std::uint64_t stake) -> runtime::Task<Status> {
      calls.overrides.emplace_back(std::move(id), stake);
      co_return Status{};
    };
    return s;
  };
  Rules rules;
  rules.stakes = {{test_id(1), 2 * kMin}, {test_id(2), kMin / 2}, {test_id(3), 3 * kMin}};
  rules.refused = {test_id(3)};
  auto r = rules.get();
  struct Case {
    const char* name;
    std::uint8_t n;
    std::uint64_t signed_epoch;
    std::string line;
    std::size_t deltas, persisted;
  };
  const Case cases[] = {
      {"accepted", 1, 4, "✅ [VALIDATOR RECORD-Uni] Persisted stake=2000000000 for " + test_id(1).substr(0, 8), 1, 1},
      {"signature over another epoch", 1, 5,
       "⚠️ [VALIDATOR RECORD-Uni] Signature verify failed for " + test_id(1).substr(0, 8), 0, 0},
      {"below the minimum", 2, 4, "as observer/non-voting (signed_stake=100000000000, authoritative_stake=500000000", 0,
       0},
      {"static-only policy", 3, 4, "🚫 [VALIDATOR RECORD-Uni] Skipped persisting " + test_id(3).substr(0, 8), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log;
    Calls calls;
    auto services = services_for(calls);
    runtime::run_to_completion(handle_validator_record(r, services, test_id(c.n), 100 * kMin, true, 1'000, 4,
                                                       record_signature(c.n, 100 * kMin, c.signed_epoch)));
    EXPECT_TRUE(log.contains(c.line));
    ASSERT_EQ(calls.deltas.size(), c.deltas);
    EXPECT_EQ(calls.overrides.size(), c.persisted);
    if (c.deltas == 1) {
      EXPECT_EQ(calls.deltas[0].second, 4u);
      EXPECT_NE(calls.deltas[0].first.find("\"stake\":" + std::to_string(rules.stakes[test_id(c.n)]) + ","),
                std::string::npos);
    }
    if (c.persisted == 1) {
      EXPECT_EQ(calls.overrides[0].second, 2 * kMin);
    }
  }
}

}  // namespace
}  // namespace velta::validator::test::quic_messages
