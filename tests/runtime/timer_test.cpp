#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/panic.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "test_support.hpp"

namespace velta::runtime {
namespace {

using namespace std::chrono_literals;

// Deadlines an interval reports when its owner checks in at the given times.
std::vector<Duration> ticks(MissedTicks missed, Duration period, const std::vector<Duration>& checks) {
  const Clock::time_point t0{};
  IntervalSchedule schedule(t0, period, missed);
  std::vector<Duration> fired;
  for (Duration now : checks) {
    // A tick whose deadline has passed fires at once; the caller then asks for the next one.
    while (schedule.next() <= t0 + now) {
      fired.push_back(schedule.next() - t0);
      schedule.advance(t0 + now);
    }
  }
  return fired;
}

TEST(IntervalSchedule, MissedTicksBurstOrSkip) {
  struct Case {
    MissedTicks missed;
    std::vector<Duration> checks;
    std::vector<Duration> fired;
  };
  const std::vector<Case> cases = {
      // On time: one tick per period, the first at once.
      {MissedTicks::burst, {0ms, 10ms, 20ms}, {0ms, 10ms, 20ms}},
      // Busy for 35 ms: the three missed ticks fire back to back, the schedule is unchanged.
      {MissedTicks::burst, {0ms, 35ms, 40ms}, {0ms, 10ms, 20ms, 30ms, 40ms}},
      // Skip: one tick for the late check, then the next multiple of the period.
      {MissedTicks::skip, {0ms, 35ms, 40ms}, {0ms, 10ms, 40ms}},
      {MissedTicks::skip, {0ms, 10ms, 20ms}, {0ms, 10ms, 20ms}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticks(c.missed, 10ms, c.checks), c.fired);
  }
}

TEST(IntervalSchedule, ZeroPeriodPanics) {
  EXPECT_THROW(IntervalSchedule(Clock::time_point{}, 0ms, MissedTicks::burst), Panic);
}

TEST(Interval, FirstTickCompletesAtOnceAndTheNextWaitsAPeriod) {
  run_to_completion([]() -> Task<void> {
    Interval interval(co_await boost::asio::this_coro::executor, 1h);
    auto start = Clock::now();
    auto first = co_await interval.tick();
    EXPECT_LE(first, Clock::now());
    EXPECT_LT(Clock::now() - start, 1s);
    auto second = co_await with_timeout(interval.tick(), 5ms);
    EXPECT_FALSE(second.has_value());
  }());
}

TEST(WithTimeout, DropsTheWorkAtItsSuspensionPoint) {
  Channel<int> never;
  bool frame_dropped = false;
  bool finished = false;
  run_to_completion([&]() -> Task<void> {
    auto work = [](Channel<int>& ch, bool* dropped, bool* finished) -> Task<int> {
      test::DropFlag flag(dropped);
      auto v = co_await ch.recv();
      *finished = true;
      co_return v.value_or(0);
    }(never, &frame_dropped, &finished);
    auto result = co_await with_timeout(std::move(work), 5ms);
    EXPECT_FALSE(result.has_value());
    if (!result) {
      EXPECT_EQ(result.error().after, Duration(5ms));
    }
  }());
  EXPECT_TRUE(frame_dropped);
  EXPECT_FALSE(finished);
  // The dropped receiver left the channel: a value sent now stays queued.
  ASSERT_TRUE(never.try_send(1).has_value());
  EXPECT_EQ(never.size(), 1u);
}

TEST(WithTimeout, PassesTheResultOrTheExceptionOfQuickWork) {
  run_to_completion([]() -> Task<void> {
    auto quick = co_await with_timeout([]() -> Task<int> { co_return 42; }(), 1h);
    EXPECT_EQ(quick.value(), 42);
    auto done = co_await with_timeout(sleep(0ms), 1h);
    EXPECT_TRUE(done.has_value());
    bool thrown = false;
    try {
      co_await with_timeout([]() -> Task<int> {
        throw std::runtime_error("work failed");
        co_return 0;
      }(), 1h);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "work failed";
    }
    EXPECT_TRUE(thrown);
  }());
}

}  // namespace
}  // namespace velta::runtime
