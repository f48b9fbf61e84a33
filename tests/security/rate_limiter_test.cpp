#include "security/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"

namespace velta::security {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

RateLimiter small_limiter() { return RateLimiter(RateLimiterConfig{2, WindowDuration{60, 0}, 1}); }

TEST(RateLimiter, LimitPlusBurstPassThenRefusedWithSecondsLeft) {
  auto limiter = small_limiter();
  EXPECT_FALSE(limiter.check("10.0.0.1", kT0).limited);
  EXPECT_FALSE(limiter.check("10.0.0.1", kT0 + 1s).limited);
  EXPECT_FALSE(limiter.check("10.0.0.1", kT0 + 2s).limited);  // burst
  auto fourth = limiter.check("10.0.0.1", kT0 + 20s + 300ms);
  EXPECT_TRUE(fourth.limited);
  EXPECT_EQ(fourth.retry_after_seconds, 39u);  // 39.7 s left, fraction dropped
  // Another address has its own window.
  EXPECT_FALSE(limiter.check("10.0.0.2", kT0 + 21s).limited);
  // Refused requests count: the client stays refused until the window runs out.
  EXPECT_TRUE(limiter.check("10.0.0.1", kT0 + 59s).limited);
  // Exactly one window after its start a new window begins.
  EXPECT_FALSE(limiter.check("10.0.0.1", kT0 + 60s).limited);
}

TEST(RateLimiter, PurgeRemovesClientsAfterTwoWindows) {
  auto limiter = small_limiter();
  limiter.check("10.0.0.1", kT0);
  limiter.check(kNoRemoteAddress, kT0 + 60s);
  EXPECT_EQ(limiter.purge_stale_clients(kT0 + 119s), 0u);
  EXPECT_EQ(limiter.purge_stale_clients(kT0 + 120s), 1u);
  EXPECT_EQ(limiter.client_count(), 1u);
}

TEST(RateLimiter, ZeroWindowAndHugeWindowDoNotOverflow) {
  RateLimiter zero(RateLimiterConfig{1, WindowDuration{0, 0}, 0});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(zero.check("a", kT0).limited);
  RateLimiter huge(RateLimiterConfig{0, WindowDuration{~std::uint64_t{0}, 999'999'999}, 0});
  EXPECT_TRUE(huge.check("a", kT0).limited);
  EXPECT_EQ(huge.purge_stale_clients(kT0 + 1000h), 0u);
}

TEST(RateLimiterPurgeTask, PurgesEveryFiveMinutesOnTheRuntimeClock) {
  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  auto limiter = std::make_shared<RateLimiter>(RateLimiterConfig{10, WindowDuration{60, 0}, 0});
  limiter->check("10.0.0.1", clock->now());
  runtime::test::spawn(ctx, [limiter]() { return rate_limiter_purge_task(limiter); });
  auto advance = [&](runtime::Duration by) -> runtime::Task<void> {
    while (clock->pending() < 1) co_await runtime::test::yield_now();
    co_await clock->advance(by);
  };
  runtime::run_to_completion(ctx, advance(299s));
  EXPECT_EQ(limiter->client_count(), 1u);
  runtime::run_to_completion(ctx, advance(1s));
  EXPECT_EQ(limiter->client_count(), 0u);
}

}  // namespace
}  // namespace velta::security
