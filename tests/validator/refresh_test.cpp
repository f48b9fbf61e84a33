#include "network/memory_connection.hpp"
#include "validator/refresh.hpp"

#include <gtest/gtest.h>


#include <boost/asio/io_context.hpp>

#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "quellon/quellon_validator_manager.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "staking/validator_info.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using namespace std::chrono_literals;
using network::gossip::ValidatorSetDelta;
using network::gossip::ValidatorSetDeltaOp;
using test::info;
using test::kMin;
using test::test_id;
using test::test_key;

std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A manager over a temporary store, this node being test key 1, and a gossip send that records
// every message and reports that no peer took it.
class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(1);
    identity_.node_id = "node-a";
    identity_.key = crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
    identity_.send = [this](network::GossipMessage message) -> runtime::Task<Result<void, network::GossipError>> {
      sent_.push_back(std::move(message));
      co_return Err(network::GossipError::no_peers_available());
    };
    identity_.validator_runtime = [] { return false; };
    identity_.epoch_hooks = EpochStageHooks{[]() -> std::optional<std::uint64_t> { return std::nullopt; }, nullptr};
  }
  void set_cached(std::vector<ValidatorInfo> validators, std::uint64_t epoch) {
    auto guard = manager_->cached_set->try_write();
    (*guard)->validators = std::move(validators);
    (*guard)->epoch = epoch;
  }
  ValidatorSet cached() { return runtime::run_to_completion(manager_->get_validator_set()); }
  Status commit(std::vector<ValidatorInfo> candidates, bool startup = false) {
    const auto previous = cached().validators;
    return runtime::run_to_completion(commit_refreshed_set(*manager_, previous, std::move(candidates), startup, identity_));
  }
  std::vector<ValidatorSetDelta> deltas() const {
    std::vector<ValidatorSetDelta> out;
    for (const auto& m : sent_) {
      if (const auto* d = std::get_if<ValidatorSetDelta>(&m.data)) out.push_back(*d);
    }
    return out;
  }
  std::optional<std::string> record(std::string_view key) {
    auto value = store_.db->get(store_.db->cf(storage::VALIDATORS_CF), key);
    if (!value || !*value) return std::nullopt;
    return bytes_text(**value);
  }

  test_support::ScopedEnv env_{{"CONFIG_PATH", std::nullopt},
                               {"CLEANUP_DISABLE", std::nullopt},
                               {"AUTO_DISCOVER_VALIDATORS", "0"},
                               {"MIN_VALIDATOR_STAKE", std::nullopt}};
  util::FakeWallClock wall_{util::WallClock::time_point(1'700'000'123'456ms)};
  util::ScopedWallClock scoped_wall_{wall_};
  test::TestStore store_;
  std::shared_ptr<ValidatorSetManager> manager_ =
      std::make_shared<ValidatorSetManager>(store_.db, std::make_shared<SetLock>(), nullptr);
  RefreshIdentity identity_;
  std::vector<network::GossipMessage> sent_;
};

TEST_F(RefreshTest, StoredRecordsAndTheCommittedSet) {
  auto a = info(2, 5 * kMin, true);
  a.slash_quarantine_until = 0x0102;
  a.auto_stake_assigned = true;
  const auto below = info(3, kMin - 1);  // non-voting: stored as 0
  set_cached({}, 41);
  ASSERT_TRUE(commit({a, below}));

  Bytes expected = {32, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), a.public_key.begin(), a.public_key.end());
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>((5 * kMin) >> (8 * i)));
  expected.insert(expected.end(), {1, 1, 0x02, 0x01, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(expected.size(), staking::kValidatorInfoLen);
  EXPECT_EQ(record(std::string(a.public_key.begin(), a.public_key.end())), bytes_text(expected));
  EXPECT_EQ(record("json:" + test_id(2)),
            R"({"epoch":{"pending":true},"online":true,"pubkey":")" + test_id(2) + R"(","stake":5000000000})");
  EXPECT_EQ(record("json:" + test_id(3)),
            R"({"epoch":{"pending":true},"online":false,"pubkey":")" + test_id(3) + R"(","stake":0})");
  EXPECT_EQ(record("summary:latest"), R"({"count":2,"generated_at_ms":1700000123,"total_stake":5000000000})");

  const auto set = cached();
  EXPECT_EQ(set.epoch, 42U);
  EXPECT_EQ(set.total_stake, 5 * kMin);
  ASSERT_EQ(set.validators.size(), 2U);
  EXPECT_EQ(set.validators[1].stake, 0U);
}

TEST_F(RefreshTest, OneFlippedFlagSendsOneSignedUpdate) {
  set_cached({info(2, 5 * kMin, false), info(3, 5 * kMin, true)}, 7);
  ASSERT_TRUE(commit({info(2, 5 * kMin, true), info(3, 5 * kMin, true)}));
  const auto sent = deltas();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].op, ValidatorSetDeltaOp::Update);
  EXPECT_EQ(sent[0].epoch, 8U);
  EXPECT_EQ(sent_[0].sender, "node-a");
  const std::string& json = sent[0].validator_json;
  const std::string head = R"({"auto_stake_assigned":false,"epoch":8,"is_online":true,"public_key":[)";
  const std::string tail = R"(","slash_quarantine_until":0,"stake":5000000000})";
  ASSERT_TRUE(json.starts_with(head)) << json;
  ASSERT_TRUE(json.ends_with(tail)) << json;
  const auto sig_at = json.find(R"("signature_b58":")") + 17;
  const auto signature = util::base58_decode(json.substr(sig_at, json.size() - tail.size() - sig_at));
  ASSERT_TRUE(signature);
  const Bytes message = delta_signature_message(test_key(2), 5 * kMin, true, 8);
  ASSERT_EQ(message.size(), 49U);
  EXPECT_TRUE(crypto::ed25519_verify(identity_.key.public_key, message, *signature));
  EXPECT_FALSE(crypto::ed25519_verify(identity_.key.public_key, delta_signature_message(test_key(2), 5 * kMin, true, 7),
                                      *signature));
}

TEST_F(RefreshTest, DeltaThresholdAndStartupCycles) {
  std::vector<ValidatorInfo> many;
  for (std::uint8_t n = 2; n <= 27; ++n) many.push_back(info(n, 5 * kMin, true));
  {
    test_support::CapturedLog log("info");
    ASSERT_TRUE(commit({many.begin(), many.begin() + 25}));
    EXPECT_EQ(deltas().size(), 25U);
    EXPECT_TRUE(log.contains("[VALIDATOR DELTA] Broadcasting 25 changes (add=25, remove=0, update=0) epoch=1"));
    EXPECT_EQ(log.count("[VALIDATOR DELTA] broadcast failed: No peers available for gossip broadcast"), 25U);
  }
  sent_.clear();
  set_cached({}, 1);
  {
    test_support::CapturedLog log("info");
    ASSERT_TRUE(commit(many));
    EXPECT_TRUE(deltas().empty());
    EXPECT_TRUE(log.contains("[VALIDATOR DELTA] 26 changes exceed threshold (25). Relying on snapshot broadcast."));
  }
  set_cached({}, 2);
  {
    test_support::CapturedLog log("info");
    ASSERT_TRUE(commit({many.begin(), many.begin() + 3}, true));
    EXPECT_TRUE(deltas().empty());
    EXPECT_FALSE(log.contains("[VALIDATOR DELTA]"));
    EXPECT_EQ(cached().epoch, 3U);
  }
}

TEST_F(RefreshTest, ARemovalCarriesThePreviousValuesAndAnEmptySetIsStored) {
  auto gone = info(2, 7 * kMin, true);
  gone.auto_stake_assigned = true;
  gone.slash_quarantine_until = 9;
  set_cached({gone}, 3);
  test_support::CapturedLog log("info");
  ASSERT_TRUE(commit({}));
  const auto sent = deltas();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].op, ValidatorSetDeltaOp::Remove);
  EXPECT_TRUE(sent[0].validator_json.starts_with(R"({"auto_stake_assigned":true,"epoch":4,"is_online":true,)"));
  EXPECT_TRUE(sent[0].validator_json.ends_with(R"(","slash_quarantine_until":9,"stake":7000000000})"));
  EXPECT_TRUE(cached().validators.empty());
  EXPECT_EQ(record("summary:latest"), R"({"count":0,"generated_at_ms":1700000123,"total_stake":0})");
  EXPECT_TRUE(log.has("[BFT SYNC] BFT validator set synchronization FAILED - 0 validators visible after refresh!",
                      util::log::Level::error));
}

TEST(RefreshChanges, OnlyStakeAndOnlineMakeAnUpdate) {
  auto flagged = info(2, 5, true);
  flagged.auto_stake_assigned = true;
  flagged.slash_quarantine_until = 3;
  const auto changes = set_changes({info(2, 5, true), info(3, 1), info(4, 1)}, {flagged, info(3, 2), info(5, 1)});
  ASSERT_EQ(changes.updates.size(), 1U);
  EXPECT_EQ(changes.updates[0].public_key, test_key(3));
  ASSERT_EQ(changes.adds.size(), 1U);
  EXPECT_EQ(changes.adds[0].public_key, test_key(5));
  ASSERT_EQ(changes.removes.size(), 1U);
  EXPECT_EQ(changes.removes[0].public_key, test_key(4));
  EXPECT_EQ(changes.count(), 3U);
}

TEST_F(RefreshTest, TheEpochSaturates) {
  set_cached({}, UINT64_MAX);
  ASSERT_TRUE(commit({info(2, kMin)}));
  EXPECT_EQ(cached().epoch, UINT64_MAX);
}

TEST_F(RefreshTest, AMissingFamilyEndsTheCycleBeforeTheCommit) {
  test::TestStore bare({"default", "stakes"});
  auto manager = std::make_shared<ValidatorSetManager>(bare.db, std::make_shared<SetLock>(), nullptr);
  auto result =
      runtime::run_to_completion(commit_refreshed_set(*manager, {}, {info(2, kMin)}, false, identity_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Column family validators_cf missing");
  EXPECT_TRUE(runtime::run_to_completion(manager->get_validator_set()).validators.empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(RefreshTest, TheOwnRecordGoesOutOncePerFiveSeconds) {
  ASSERT_TRUE(commit({info(1, 5 * kMin, true)}));
  ASSERT_EQ(sent_.size(), 2U);  // the own record, then the Add delta
  const auto& own = std::get<network::gossip::ValidatorRecord>(sent_[0].data);
  EXPECT_EQ(own.epoch, 1U);
  const Bytes message = self_record_message(test_key(1), 5 * kMin, true, own.wallclock_ms, 1);
  ASSERT_EQ(message.size(), 57U);
  EXPECT_TRUE(crypto::ed25519_verify(identity_.key.public_key, message, *util::base58_decode(own.signature_b58)));
  sent_.clear();
  wall_.set(wall_.now() + 4'999ms);
  ASSERT_TRUE(commit({info(1, 5 * kMin, true)}));
  EXPECT_TRUE(sent_.empty());
  wall_.set(wall_.now() + 1ms);
  ASSERT_TRUE(commit({info(1, 5 * kMin, true)}));
  EXPECT_EQ(sent_.size(), 1U);
}

// Commits on a private context with a paused test clock.
class RefreshLockTest : public RefreshTest {
 protected:
  RefreshLockTest() { runtime::use_test_clock(ctx_, clock_); }
  void start(std::vector<ValidatorInfo> candidates, std::vector<std::optional<Status>>& results) {
    results.emplace_back();
    const std::size_t slot = results.size() - 1;
    std::optional<Status>* out = &results[slot];
    runtime::test::spawn(ctx_, [this, candidates = std::move(candidates), out] { return run_commit(this, candidates, out); });
  }
  static runtime::Task<void> run_commit(RefreshLockTest* self, std::vector<ValidatorInfo> candidates,
                                        std::optional<Status>* out) {
    auto run = commit_refreshed_set(*self->manager_, {}, std::move(candidates), false, self->identity_);
    *out = co_await std::move(run);
  }
  // Runs the context until `n` commits wait for the write lock.
  void until_waiting(std::size_t n) {
    auto waiting = [&]() -> runtime::Task<void> {
      while (clock_->pending() < n) co_await runtime::test::yield_now();
    };
    runtime::run_to_completion(ctx_, waiting());
  }

  boost::asio::io_context ctx_{1};
  std::shared_ptr<runtime::TestClock> clock_ = std::make_shared<runtime::TestClock>();
};

TEST_F(RefreshLockTest, ACommitLockHeldPastTwoSecondsChangesNothing) {
  set_cached({info(3, kMin)}, 5);
  auto reader = manager_->cached_set->try_read();
  std::vector<std::optional<Status>> results;
  results.reserve(1);
  test_support::CapturedLog log("warn");
  start({info(2, kMin)}, results);
  until_waiting(1);
  runtime::run_to_completion(ctx_, clock_->advance(1999ms));
  EXPECT_FALSE(results[0]);
  runtime::run_to_completion(ctx_, clock_->advance(1ms));
  ASSERT_TRUE(results[0]);
  EXPECT_TRUE(*results[0]);  // a success without a change
  EXPECT_TRUE(log.contains("[VALIDATOR REFRESH] Failed to acquire ValidatorSet write lock after 2s - skipping update"));
  reader.reset();
  const auto set = cached();
  EXPECT_EQ(set.epoch, 5U);
  EXPECT_EQ(set.validators[0].public_key, test_key(3));
  EXPECT_TRUE(record("json:" + test_id(2)));  // stored before the commit
  EXPECT_TRUE(sent_.empty());
}

TEST_F(RefreshLockTest, OverlappingCyclesCommitDistinctEpochs) {
  set_cached({}, 10);
  auto reader = manager_->cached_set->try_read();
  std::vector<std::optional<Status>> results;
  results.reserve(2);
  start({info(2, kMin)}, results);
  start({info(3, kMin)}, results);
  until_waiting(2);
  reader.reset();
  ctx_.poll();
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(cached().epoch, 12U);
  const auto sent = deltas();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_NE(sent[0].epoch, sent[1].epoch);
}

// A whole cycle from a configuration file, the Quellon cache and the cached set.
TEST_F(RefreshTest, ACycleMergesDiscoveryQuellonAndTheCachedSet) {
  test_support::TempDir dir;
  node::ValidatorDiscoveryConfig section;
  section.allow_dynamic_validators = true;
  section.bootstrap_validators = {{test_id(2), 5 * kMin, {}, {}}, {test_id(3), 5 * kMin, {}, {}}};
  env_.set("CONFIG_PATH", test::write_discovery_config(dir.path(), section));

  auto quellon = std::make_shared<quellon::QuellonValidatorManager>(store_.db);
  const Bytes long_key(33, 9);
  {
    auto cache = quellon->cache->try_write();
    const auto entry = [](std::string identity, std::string vote, std::uint64_t stake, bool online) {
      quellon::QuellonValidator v;
      v.identity = std::move(identity);
      v.vote_account = std::move(vote);
      v.stake = stake;
      v.is_online = online;
      return v;
    };
    (*cache)->validators = {entry(test_id(2), "v2", 9 * kMin, true),   // raises stake, sets online
                            entry(test_id(3), "v3", 1 * kMin, false),  // lower and offline: no change
                            entry(test_id(4), "v4", 2 * kMin, true),   // appended
                            entry(util::base58_encode(long_key), "vx", 1, true)};
  }
  with_quellon(manager_, quellon);
  auto sighted = info(6, 4 * kMin, true);
  sighted.last_seen = util::monotonic_now();
  set_cached({sighted}, 0);  // missing from discovery: kept with its cached values

  test_support::CapturedLog log("info");
  auto result = runtime::run_to_completion(refresh_validator_set(manager_, nullptr, true, identity_));
  ASSERT_TRUE(result) << result.error();
  const auto set = cached();
  ASSERT_EQ(set.validators.size(), 4U);
  EXPECT_TRUE(std::is_sorted(set.validators.begin(), set.validators.end(),
                             [](const ValidatorInfo& a, const ValidatorInfo& b) { return a.public_key < b.public_key; }));
  auto find = [&](std::uint8_t n) {
    return *std::find_if(set.validators.begin(), set.validators.end(),
                         [&](const ValidatorInfo& v) { return v.public_key == test_key(n); });
  };
  EXPECT_EQ(find(2).stake, 9 * kMin);
  EXPECT_FALSE(find(2).is_online);  // online by the Quellon cache, but never seen
  EXPECT_EQ(find(3).stake, 5 * kMin);
  EXPECT_FALSE(find(3).is_online);
  EXPECT_EQ(find(4).stake, 2 * kMin);
  EXPECT_EQ(find(6).stake, 4 * kMin);
  EXPECT_TRUE(find(6).is_online);
  EXPECT_EQ(set.epoch, 1U);
  EXPECT_EQ(set.total_stake, 20 * kMin);
  EXPECT_TRUE(log.contains("[QUELLON] Merging 3 stake-derived validators into snapshot"));
  EXPECT_TRUE(log.contains("[QUELLON] Validator identity " + util::base58_encode(long_key).substr(0, 12) +
                           " has invalid length"));
  EXPECT_TRUE(log.contains("[VALIDATOR CLEANUP] Startup grace active; skipping removal pass (3 validators)"));
  EXPECT_TRUE(deltas().empty());  // a start-up cycle sends no delta
}

// Outside the start-up window the cleanup removes a dead validator and marks it offline; the
// merge with the cached set brings it back with its cached values.
TEST_F(RefreshTest, ARemovedValidatorReturnsFromTheCachedSet) {
  test_support::TempDir dir;
  node::ValidatorDiscoveryConfig section;
  section.bootstrap_validators = {{test_id(2), 5 * kMin, {}, {}}, {test_id(3), 5 * kMin, {}, {}}, {test_id(4), 0, {}, {}}};
  env_.set("CONFIG_PATH", test::write_discovery_config(dir.path(), section));

  const auto now = runtime::Clock::now();
  auto peers = std::make_shared<network::PeerManager>(nullptr, nullptr, [now] { return now; });
  for (std::uint8_t n : {2, 3}) {
    network::PeerInfo p(test_id(n), now);
    p.quic_state = network::QuicPeerState{{}, network::make_memory_connection(), false};
    peers->peers().insert_or_assign(test_id(n), p);
  }
  auto gossip = std::make_shared<network::GossipNetworkGDP>(nullptr, nullptr, peers, nullptr);
  auto manager = std::make_shared<ValidatorSetManager>(store_.db, std::make_shared<SetLock>(), gossip);
  {
    auto guard = manager->cached_set->try_write();
    (*guard)->validators = {info(4, 0, true)};
  }

  test_support::CapturedLog log("info");
  auto result = runtime::run_to_completion(refresh_validator_set(manager, gossip, false, identity_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(log.contains("[VALIDATOR CLEANUP] Removing INACTIVE validator: " + test_id(4).substr(0, 8)));
  auto mark = store_.db->get(store_.db->cf(storage::VALIDATOR_STATUS_CF), test_id(4));
  ASSERT_TRUE(mark && *mark);
  EXPECT_EQ(bytes_text(**mark), "offline");

  const auto set = runtime::run_to_completion(manager->get_validator_set());
  ASSERT_EQ(set.validators.size(), 3U);
  for (const auto& v : set.validators) {
    // 2 and 3 over QUIC; 4 comes back from the cache, never seen.
    EXPECT_EQ(v.is_online, v.public_key != test_key(4));
  }
  const auto sent = deltas();
  ASSERT_EQ(sent.size(), 3U);  // 2 and 3 are new, 4 went offline
  EXPECT_EQ(sent[0].op, ValidatorSetDeltaOp::Add);
  EXPECT_EQ(sent[1].op, ValidatorSetDeltaOp::Add);
  EXPECT_EQ(sent[2].op, ValidatorSetDeltaOp::Update);
}

TEST(RefreshMerge, CachedEntriesAndTheStaticSet) {
  auto cached_a = info(2, 7, true);
  cached_a.last_seen = std::chrono::steady_clock::time_point(5s);
  cached_a.signing_key = std::make_shared<const crypto::Ed25519KeyPair>();
  const auto discovered_a = info(2, 3, false);
  const auto merged = merge_cached_set({discovered_a}, {cached_a, info(3, 1)}, std::nullopt);
  ASSERT_EQ(merged.size(), 2U);
  EXPECT_EQ(merged[0].stake, 3U);  // the discovered entry wins
  EXPECT_TRUE(merged[0].is_online);  // with the cached sighting comes the online flag
  EXPECT_EQ(merged[0].last_seen, cached_a.last_seen);
  EXPECT_EQ(merged[0].signing_key, cached_a.signing_key);

  // An empty static set drops every cached entry that discovery did not return.
  const auto pruned = merge_cached_set({discovered_a}, {info(3, 1)}, std::set<ValidatorKey>{});
  ASSERT_EQ(pruned.size(), 1U);
  EXPECT_EQ(pruned[0].public_key, test_key(2));

  std::vector<ValidatorInfo> list = {info(3, 1), info(2, 5), info(3, 2)};
  sort_and_dedupe(list);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_LT(list[0].public_key, list[1].public_key);
  for (const auto& v : list) EXPECT_EQ(v.stake, v.public_key == test_key(3) ? 1U : 5U);  // the first of equal keys
}

}  // namespace
}  // namespace velta::validator
