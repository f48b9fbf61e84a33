#include "startup/validator_set_registration.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;
using util::log::Level;

constexpr std::uint64_t kRegistrationStake = 5'000'000'000;  // above the minimum stake

validator::ValidatorInfo registration_record(std::uint8_t id, std::uint64_t stake, bool online = true) {
  validator::ValidatorKey key{};
  key[0] = id;
  return validator::ValidatorInfo(key, stake, online);
}

Bytes registration_le_bytes(std::uint64_t v, std::size_t n) {
  Bytes out(n, 0);
  for (std::size_t i = 0; i < n && i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

struct RegistrationWorld {
  test_support::TempDir dir;
  std::shared_ptr<storage::Store> db;
  ValidatorSetRegistration r;
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  int set_broadcasts = 0;
  std::vector<genesis::ValidatorSet> published;
  int self_broadcasts = 0;

  explicit RegistrationWorld(bool shared_lock = false) {
    runtime::use_test_clock(ctx, clock);
    auto store = storage::Store::open(dir.sub("db"), std::vector<std::string_view>{"default", "stakes", "validators_cf"});
    if (!store) throw std::runtime_error(store.error());
    db = *store;
    r.validator_runtime = true;
    r.chain_set = std::make_shared<validator::SetLock>();
    auto cached = shared_lock ? r.chain_set : std::make_shared<validator::SetLock>();
    r.manager = std::make_shared<validator::ValidatorSetManager>(db, cached, nullptr);
    r.db = db;
    r.node_key = registration_record(9, 0).public_key;
    r.node_key_text = util::base58_encode(r.node_key);
    r.broadcast_set = [this](const genesis::ValidatorSet&) -> runtime::Task<void> {
      ++set_broadcasts;
      co_return;
    };
    r.publish = [this](const genesis::ValidatorSet& set) { published.push_back(set); };
    r.broadcast_self = [this]() -> runtime::Task<void> {
      ++self_broadcasts;
      co_return;
    };
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::run_to_completion(ctx, std::move(task));
  }
  genesis::ValidatorSet& cached() { return **r.manager->cached_set->try_write(); }
  void set_canonical(std::uint64_t stake, std::size_t width = 8) {
    ASSERT_TRUE(db->put(db->cf("stakes"), "val_total:" + r.node_key_text, registration_le_bytes(stake, width)));
  }
};

// The merge while another task holds the chain set's write lock for `held`.
void merge_under_held_lock(std::chrono::seconds held, bool& done) {
  RegistrationWorld w;
  (**w.r.chain_set->try_write()).validators = {registration_record(1, kRegistrationStake)};
  auto guard = w.r.chain_set->try_write();
  ASSERT_TRUE(guard);
  done = false;
  runtime::test::spawn(w.ctx, [&]() -> runtime::Task<void> {
    co_await merge_genesis_validators(w.r);
    done = true;
  });
  w.ctx.poll();
  w.run(w.clock->advance(held));
  guard.reset();
  w.ctx.poll();
  for (int i = 0; i < 400 && !done; ++i) {
    w.run(w.clock->advance(100ms));
    w.ctx.poll();
  }
}

TEST(GenesisMerge, ReadLockHeldTooLongGivesUpAfterSixtyAttempts) {
  CapturedLog log("info");
  bool done = false;
  merge_under_held_lock(40s, done);
  ASSERT_TRUE(done);
  EXPECT_TRUE(log.has("[GENESIS SYNC] Read lock contention detected, retrying...", Level::warn));
  EXPECT_EQ(log.count("[GENESIS SYNC] Still waiting for read lock after"), 6U);
  EXPECT_TRUE(log.contains("Still waiting for read lock after 60 attempts"));
  EXPECT_TRUE(log.has("[GENESIS SYNC] Could not acquire read lock after 30 seconds - proceeding without genesis merge",
                      Level::error));
  EXPECT_TRUE(log.has("[GENESIS SYNC] Skipping genesis validator merge due to lock timeout", Level::warn));
  EXPECT_FALSE(log.contains("Adding genesis validator"));
}

TEST(GenesisMerge, ReleasedAfterThirtyOneSecondsIsTakenAtAttemptFiftyTwo) {
  CapturedLog log("info");
  bool done = false;
  merge_under_held_lock(31s, done);
  ASSERT_TRUE(done);
  EXPECT_TRUE(log.contains("[GENESIS SYNC] Acquired read lock after 52 attempts"));
  EXPECT_EQ(log.count("Still waiting for read lock"), 5U);
  EXPECT_TRUE(log.contains("Adding genesis validator"));
}

TEST(GenesisMerge, AddsMissingChainValidatorsToThePublishedSnapshot) {
  RegistrationWorld w;
  (**w.r.chain_set->try_write()).validators = {registration_record(1, kRegistrationStake), registration_record(2, kRegistrationStake)};
  w.cached().validators = {registration_record(1, kRegistrationStake)};
  CapturedLog log("info");
  w.run(merge_genesis_validators(w.r));
  const std::string added = util::base58_encode(registration_record(2, 0).public_key).substr(0, 12);
  EXPECT_TRUE(log.contains(fmt::format("[GENESIS SYNC] Adding genesis validator {} (stake: {})", added, kRegistrationStake)));
  EXPECT_TRUE(log.contains(fmt::format("[GENESIS SYNC] Added 1 genesis validators to VSM snapshot (total: 2, total_stake: {})",
                                       2 * kRegistrationStake)));
  ASSERT_EQ(w.published.size(), 1U);
  EXPECT_EQ(w.published[0].validators.size(), 2U);
  EXPECT_EQ(w.cached().validators.size(), 1U);  // the merge leaves the directory's own set alone

  // A full node publishes but does not gossip.
  w.r.validator_runtime = false;
  CapturedLog full("info");
  w.run(merge_genesis_validators(w.r));
  EXPECT_TRUE(full.contains("[GENESIS SYNC] Skipped broadcast for fullnode/recovery runtime"));
  EXPECT_EQ(w.set_broadcasts, 0);
}

TEST(GenesisMerge, NothingToAddOrEmptyChainSet) {
  for (bool shared : {false, true}) {
    RegistrationWorld w(shared);
    (**w.r.chain_set->try_write()).validators = {registration_record(1, kRegistrationStake), registration_record(2, kRegistrationStake)};
    if (!shared) w.cached().validators = {registration_record(2, kRegistrationStake), registration_record(1, kRegistrationStake)};
    CapturedLog log("info");
    w.run(merge_genesis_validators(w.r));
    EXPECT_TRUE(log.contains("[GENESIS SYNC] All 2 genesis validators already present in VSM")) << shared;
  }
  RegistrationWorld w;
  CapturedLog log("info");
  w.run(merge_genesis_validators(w.r));
  EXPECT_TRUE(log.has("[GENESIS SYNC] blockchain_validator_set is empty - no genesis validators to merge", Level::warn));
}

TEST(SelfRegistration, CanonicalStakeIsReadOnlyFromEightBytes) {
  RegistrationWorld w;
  EXPECT_EQ(read_canonical_stake(*w.db, w.r.node_key_text), 0U);
  for (auto [width, expected] : {std::pair<std::size_t, std::uint64_t>{8, kRegistrationStake}, {4, 0}, {16, 0}}) {
    w.set_canonical(kRegistrationStake, width);
    EXPECT_EQ(read_canonical_stake(*w.db, w.r.node_key_text), expected) << width;
  }
}

TEST(SelfRegistration, OwnRecordStakeRules) {
  struct Case {
    std::optional<std::uint64_t> own_stake;  // no own record when empty
    bool own_online;
    std::optional<std::string> allow_update;
    std::uint64_t canonical;
    bool changed;
    std::uint64_t stake_after;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, kRegistrationStake, true, kRegistrationStake},  // appended with the canonical stake
      {std::nullopt, false, std::nullopt, 5, true, 0},            // below the minimum: stake 0
      {0, true, std::nullopt, kRegistrationStake, true, kRegistrationStake},              // stake 0 takes it without the switch
      {kRegistrationStake * 2, true, std::nullopt, kRegistrationStake, false, kRegistrationStake * 2},
      {kRegistrationStake * 2, true, "yes", kRegistrationStake, false, kRegistrationStake * 2},
      {kRegistrationStake * 2, true, "1", kRegistrationStake, true, kRegistrationStake},
      {kRegistrationStake * 2, true, "TrUe", kRegistrationStake, true, kRegistrationStake},
      {kRegistrationStake * 2, false, std::nullopt, kRegistrationStake, true, kRegistrationStake * 2},  // only brought online
  };
  for (const auto& c : cases) {
    RegistrationWorld w;
    ScopedEnv env("ALLOW_SELF_STAKE_UPDATE", c.allow_update);
    if (c.own_stake) w.cached().validators = {registration_record(1, kRegistrationStake), registration_record(9, *c.own_stake, c.own_online)};
    w.set_canonical(c.canonical);
    CapturedLog log("info");
    const bool changed = w.run(ensure_self_present(w.r, c.canonical));
    const std::string label = fmt::format("{} {} {}", c.own_stake.value_or(99), c.allow_update.value_or("-"), c.canonical);
    EXPECT_EQ(changed, c.changed) << label;
    auto& set = w.cached();
    auto own = std::find_if(set.validators.begin(), set.validators.end(),
                            [&](const auto& v) { return v.public_key == w.r.node_key; });
    ASSERT_NE(own, set.validators.end()) << label;
    EXPECT_EQ(own->stake, c.stake_after) << label;
    EXPECT_TRUE(own->is_online) << label;
    const bool persisted = changed && validator::stake_filter(c.canonical) != 0;
    EXPECT_EQ(log.contains("[VALIDATOR INIT] Persisted self stake override"), persisted) << label;
    EXPECT_EQ(w.self_broadcasts, persisted ? 1 : 0) << label;
    if (changed) {
      EXPECT_EQ(set.epoch, 1U) << label;
      EXPECT_EQ(set.total_stake, validator::total_eligible_stake(set.validators)) << label;
    }
  }
}

TEST(SelfRegistration, WriteLockTimeoutChangesNothing) {
  RegistrationWorld w;
  auto held = w.r.manager->cached_set->try_write();
  ASSERT_TRUE(held);
  CapturedLog log("info");
  bool done = false;
  bool changed = true;
  runtime::test::spawn(w.ctx, [&]() -> runtime::Task<void> {
    changed = co_await ensure_self_present(w.r, kRegistrationStake);
    done = true;
  });
  w.ctx.poll();
  w.run(w.clock->advance(2s));
  w.ctx.poll();
  ASSERT_TRUE(done);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(log.has("[ENSURE_SELF] cached_set write lock timeout (2s) — will retry next cycle", Level::warn));
}

TEST(SelfRegistration, StageRunsSelfRegistrationOnlyOnAValidator) {
  RegistrationWorld w;
  w.set_canonical(kRegistrationStake);
  int started = 0;
  w.r.start_cache_broadcast = [&] { ++started; };
  w.r.start_health_check = [&] { started += 10; };
  CapturedLog log("info");
  w.run(register_in_validator_set(w.r));
  EXPECT_EQ(started, 11);  // both tasks, once each
  EXPECT_TRUE(log.contains(fmt::format("[FIX-15b] Early self-reg canonical stake for {} = {} (genesis_config_member=false)",
                                       w.r.node_key_text.substr(0, 8), kRegistrationStake)));
  EXPECT_TRUE(log.contains("[VALIDATOR SNAPSHOT] Broadcast immediate self-registration snapshot (validators=1)"));
  EXPECT_TRUE(log.contains("ValidatorSetManager initialized (post-build)"));

  w.run(register_in_validator_set(w.r));
  EXPECT_TRUE(log.contains("[VALIDATOR INIT] Self already present prior to initial refresh"));

  RegistrationWorld full;
  full.r.validator_runtime = false;
  full.r.start_cache_broadcast = [&] { ++started; };
  full.r.start_health_check = [&] { ++started; };
  CapturedLog full_log("info");
  full.run(register_in_validator_set(full.r));
  EXPECT_EQ(started, 22);  // a second validator run only
  for (const char* line : {"[VALIDATOR INIT] Skipping self-registration for fullnode/recovery runtime",
                           "[VALIDATOR BROADCAST] Skipping periodic validator broadcast for fullnode/recovery runtime",
                           "[STARTUP CHECK] Skipping validator-set recovery for fullnode/recovery runtime"}) {
    EXPECT_TRUE(full_log.contains(line)) << line;
  }
  EXPECT_TRUE(full.cached().validators.empty());
}

}  // namespace
}  // namespace velta::startup
