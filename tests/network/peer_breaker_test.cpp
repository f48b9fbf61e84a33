#include "network/peer_breaker.hpp"

#include <gtest/gtest.h>

#include <string>

#include "network/gossip_tunables.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;

const runtime::Clock::time_point breaker_t0 = runtime::Clock::time_point{} + 1000h;

TEST(PeerBreaker, ThirdFailureInTheWindowTripsOnce) {
  test_support::ScopedEnv env(kBreakerThresholdVar, std::nullopt);
  CapturedLog log;
  PeerBreakerTable table;
  table.record_failure("peer", breaker_t0);
  table.record_failure("peer", breaker_t0 + 10s);
  EXPECT_FALSE(table.is_open("peer", breaker_t0 + 10s));
  table.record_failure("peer", breaker_t0 + 30s);  // exactly 30 s keeps the window
  EXPECT_TRUE(table.is_open("peer", breaker_t0 + 30s));
  EXPECT_EQ(log.count("[BREAKER] Tripped circuit for peer peer after 3 stream failures (threshold 3) in 30s — "
                      "skipping fanout for 30s"),
            1U);
  table.record_failure("peer", breaker_t0 + 40s);  // while open: no log, no extension
  EXPECT_EQ(log.count("[BREAKER] Tripped"), 1U);
  EXPECT_EQ(table.entry("peer")->open_until, breaker_t0 + 60s);
}

TEST(PeerBreaker, AFailureAfterMoreThanThirtySecondsRestartsTheWindow) {
  PeerBreakerTable table;
  table.record_failure("p", breaker_t0);
  table.record_failure("p", breaker_t0 + 1s);
  table.record_failure("p", breaker_t0 + 31s);
  EXPECT_EQ(table.entry("p")->failure_count, 1U);
  EXPECT_EQ(table.entry("p")->window_started_at, breaker_t0 + 31s);
  EXPECT_FALSE(table.is_open("p", breaker_t0 + 31s));
}

TEST(PeerBreaker, SuccessClearsTheCountButNotAnOpening) {
  PeerBreakerTable table;
  table.record_failure("p", breaker_t0);
  table.record_success("p");
  table.record_failure("p", breaker_t0 + 1s);
  table.record_failure("p", breaker_t0 + 2s);
  EXPECT_EQ(table.entry("p")->failure_count, 2U);
  EXPECT_FALSE(table.is_open("p", breaker_t0 + 2s));

  table.record_failure("p", breaker_t0 + 3s);
  table.record_success("p");
  EXPECT_TRUE(table.is_open("p", breaker_t0 + 32s));
  EXPECT_FALSE(table.is_open("p", breaker_t0 + 33s));  // exactly open_until
  EXPECT_EQ(table.entry("p"), BreakerEntry{});
}

TEST(PeerBreaker, AQueryCreatesNoEntry) {
  PeerBreakerTable table;
  EXPECT_FALSE(table.is_open("never", breaker_t0));
  table.record_success("never");
  EXPECT_EQ(table.size(), 0U);
}

TEST(PeerBreaker, ThresholdIsReadAtEachFailure) {
  PeerBreakerTable table;
  test_support::ScopedEnv env(kBreakerThresholdVar, std::optional<std::string>("5"));
  for (int i = 0; i < 4; ++i) table.record_failure("p", breaker_t0 + std::chrono::seconds(i));
  EXPECT_FALSE(table.is_open("p", breaker_t0 + 4s));
  env.set(kBreakerThresholdVar, "1");  // behaves as 3
  table.record_failure("p", breaker_t0 + 5s);
  EXPECT_TRUE(table.is_open("p", breaker_t0 + 5s));
}

TEST(PeerBreaker, WarningCutsThePeerIdToTwelveCharacters) {
  CapturedLog log;
  PeerBreakerTable table;
  const std::string id(40, 'x');
  for (int i = 0; i < 3; ++i) table.record_failure(id, breaker_t0);
  EXPECT_TRUE(log.contains("for peer xxxxxxxxxxxx after"));
  EXPECT_FALSE(log.contains("xxxxxxxxxxxxx"));
}

TEST(PeerBreaker, AFullTableDropsIdleEntriesBeforeAddingOne) {
  PeerBreakerTable table;
  for (std::size_t i = 0; i <= kBreakerTableIdleSweepAt; ++i) table.record_failure("p" + std::to_string(i), breaker_t0);
  table.record_success("p1");                        // idle now
  for (int i = 0; i < 3; ++i) table.record_failure("p2", breaker_t0);  // open
  table.record_failure("fresh", breaker_t0);
  EXPECT_FALSE(table.entry("p1"));
  EXPECT_TRUE(table.entry("p2"));
  EXPECT_TRUE(table.entry("p3"));  // counting, kept
  EXPECT_TRUE(table.entry("fresh"));
}

}  // namespace
}  // namespace velta::network
