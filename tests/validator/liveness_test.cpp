#include "validator/liveness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using namespace std::chrono_literals;
using test::info;
using test::test_id;
using test::test_key;

using TimePoint = std::chrono::steady_clock::time_point;
const TimePoint kNow = TimePoint(10'000s);

std::shared_ptr<ValidatorSetManager> manager_with(std::vector<ValidatorInfo> validators) {
  auto manager = std::make_shared<ValidatorSetManager>(nullptr, std::make_shared<SetLock>(), nullptr);
  (*manager->cached_set->try_write())->validators = std::move(validators);
  return manager;
}

TEST(Sightings, MarkTheFirstEntryOfTheKeyOnly) {
  util::FakeMonotonicClock clock(kNow);
  util::ScopedMonotonicClock scoped(clock);
  test_support::CapturedLog log;
  auto manager = manager_with({info(2, 5, false), info(3, 0, false), info(3, 7, false)});
  runtime::run_to_completion(mark_validator_seen(*manager, test_key(3)));
  runtime::run_to_completion(mark_validator_seen(*manager, test_key(9)));  // unknown: nothing
  const auto set = runtime::run_to_completion(manager->get_validator_set());
  EXPECT_FALSE(set.validators[0].is_online);
  EXPECT_FALSE(set.validators[0].last_seen);
  EXPECT_TRUE(set.validators[1].is_online);  // offline and unstaked: online at once
  EXPECT_EQ(set.validators[1].last_seen, kNow);
  EXPECT_FALSE(set.validators[2].is_online);
  EXPECT_EQ(set.validators[1].stake, 0U);
  EXPECT_EQ(set.epoch, 0U);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Sightings, ABusyLockDropsTheSightingAfterTwentyMilliseconds) {
  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  auto manager = manager_with({info(2, 5, false)});
  auto writer = manager->cached_set->try_write();
  test_support::CapturedLog log;
  bool done = false;
  runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
    co_await mark_validator_seen(*manager, test_key(2));
    done = true;
  });
  ctx.poll();
  runtime::run_to_completion(ctx, clock->advance(19ms));
  EXPECT_FALSE(done);
  runtime::run_to_completion(ctx, clock->advance(1ms));
  EXPECT_TRUE(done);
  EXPECT_EQ(log.count("Skipped mark_validator_seen due to lock contention"), 1U);
  writer.reset();
  EXPECT_FALSE(runtime::run_to_completion(manager->get_validator_set()).validators[0].is_online);
}

TEST(Liveness, LiveTextsFromOpenConnectionsAndRecentActivity) {
  const std::vector<PeerLiveness> peers = {
      {"node-a", std::nullopt, false, false, 45s},
      {"node-b", std::nullopt, false, true, 46s},
      {"node-c", test_id(3), true, true, 500s},
      {"node-d", test_id(4), false, true, 100s},
  };
  EXPECT_EQ(live_validator_texts(peers), (std::set<std::string>{"node-a", "node-c", test_id(3)}));
}

ValidatorInfo seen(std::uint8_t n, bool online, std::optional<std::chrono::seconds> ago) {
  auto v = info(n, 5, online);
  if (ago) v.last_seen = kNow - *ago;
  return v;
}

TEST(Liveness, MarksFromLiveContactSightingsAndTheGrace) {
  util::FakeMonotonicClock clock(kNow);
  util::ScopedMonotonicClock scoped(clock);
  struct Case {
    const char* name;
    ValidatorInfo entry;
    bool live;
    LivenessSettings settings;
    std::chrono::seconds uptime;
    bool online;
    std::optional<TimePoint> last_seen;
  };
  const LivenessSettings defaults;
  const Case cases[] = {
      {"silent 120 s: online", seen(2, false, 120s), false, defaults, 999s, true, kNow - 120s},
      {"silent 121 s: offline", seen(2, true, 121s), false, defaults, 999s, false, kNow - 121s},
      {"a smaller offline limit", seen(2, true, 11s), false, {0, 10}, 999s, false, kNow - 11s},
      {"live without a sighting: seen now", seen(2, false, std::nullopt), true, defaults, 999s, true, kNow},
      {"live with a stale sighting: refreshed", seen(2, false, 500s), true, defaults, 999s, true, kNow},
      {"live with a fresh sighting: kept", seen(2, false, 5s), true, defaults, 999s, true, kNow - 5s},
      {"never seen, no grace: offline", seen(2, true, std::nullopt), false, defaults, 0s, false, std::nullopt},
      {"never seen within the grace", seen(2, false, std::nullopt), false, {60, 120}, 60s, true, std::nullopt},
      {"never seen after the grace", seen(2, true, std::nullopt), false, {60, 120}, 61s, false, std::nullopt},
      {"the own entry keeps its mark", seen(1, true, std::nullopt), false, defaults, 999s, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ValidatorInfo> list{c.entry};
    std::set<std::string> live;
    if (c.live) live.insert(util::base58_encode(c.entry.public_key));
    mark_liveness(list, live, c.settings, kNow, c.uptime, test_id(1));
    EXPECT_EQ(list[0].is_online, c.online);
    EXPECT_EQ(list[0].last_seen, c.last_seen);
  }
}

TEST(Liveness, OfflineLinesOnlyForEntriesThatWereOnline) {
  test_support::CapturedLog log("info");
  std::vector<ValidatorInfo> list{seen(2, true, 121s), seen(3, false, 121s), seen(4, true, std::nullopt)};
  mark_liveness(list, {}, {}, kNow, 5s, test_id(1));
  EXPECT_TRUE(log.contains("[LIVENESS] Marking validator " + test_id(2).substr(0, 12) + " offline (silent 121s > 120s)"));
  EXPECT_FALSE(log.contains(test_id(3).substr(0, 12)));
  EXPECT_TRUE(log.contains("[LIVENESS] Marking unseen validator " + test_id(4).substr(0, 12) +
                           " offline (no sightings, no QUIC; uptime 5s grace 0s)"));
}

TEST(Liveness, SettingsFromTheEnvironment) {
  test_support::ScopedEnv env{{"VALIDATOR_ONLINE_GRACE_SECS", "+30"}, {"VALIDATOR_OFFLINE_AFTER_SECS", "abc"}};
  const auto s = read_liveness_settings();
  EXPECT_EQ(s.grace_secs, 30U);
  EXPECT_EQ(s.offline_after_secs, 120U);
}

TEST(StakeOverlay, StoredTotalsRaiseAndLowerStakes) {
  test::TestStore store;
  const auto cf = store.db->cf(storage::STAKE_CF);
  const auto le = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return out;
  };
  ASSERT_TRUE(store.db->put(cf, "val_total:" + test_id(2), le(900)));
  ASSERT_TRUE(store.db->put(cf, "val_total:" + test_id(3), le(0)));
  ASSERT_TRUE(store.db->put(cf, "val_total:" + test_id(4), std::string(7, '\1')));  // not 8 bytes
  ASSERT_TRUE(store.db->put(cf, "val_total:" + test_id(9), le(5)));                 // no candidate
  ASSERT_TRUE(store.db->put(cf, test_id(2) + ":delegator", le(1)));                 // not a total
  const auto pairs = stake_overlay_pairs(*store.db);
  ASSERT_EQ(pairs.size(), 3U);

  std::vector<ValidatorInfo> list{info(2, 100), info(3, 700), info(4, 40)};
  test_support::CapturedLog log("info");
  apply_stake_overlay(list, pairs);
  EXPECT_EQ(list[0].stake, 900U);
  EXPECT_EQ(list[1].stake, 0U);
  EXPECT_EQ(list[2].stake, 40U);
  EXPECT_TRUE(log.contains("[STAKE OVERLAY] " + test_id(3).substr(0, 12) + " stake 700 -> 0 (on-chain delegation applied)"));
}

}  // namespace
}  // namespace velta::validator
