#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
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

// A private io_context whose timers run on a paused test clock.
struct PausedClock {
  PausedClock() { use_test_clock(ctx, clock); }
  // Runs `task` to completion on the context.
  template <class T>
  T run(Task<T> task) {
    return run_to_completion(ctx, std::move(task));
  }
  // Advances the clock once `waiting` timers are registered.
  Task<void> advance_when_waiting(Duration by, std::size_t waiting = 1) {
    while (clock->pending() < waiting) co_await test::yield_now();
    co_await clock->advance(by);
  }

  boost::asio::io_context ctx{1};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

TEST(Interval, FirstTickCompletesAtOnceAndTheNextWaitsAPeriod) {
  PausedClock t;
  const Clock::time_point start = t.clock->now();
  std::vector<Duration> fired;
  test::spawn(t.ctx, [&]() -> Task<void> {
    Interval interval(co_await boost::asio::this_coro::executor, 1h);
    for (int i = 0; i < 2; ++i) fired.push_back(co_await interval.tick() - start);
  });
  t.run(t.advance_when_waiting(1h - 1ms));
  EXPECT_EQ(fired, std::vector<Duration>{Duration(0)});
  EXPECT_EQ(t.clock->pending(), 1u);
  t.run(t.clock->advance(1ms));
  EXPECT_EQ(fired, (std::vector<Duration>{Duration(0), Duration(1h)}));
  EXPECT_EQ(t.clock->now() - start, Duration(1h));
}

// Every deadline that a periodic loop meets in 10 s of test time fires, whether the loop uses
// an interval (either way of handling missed ticks) or sleeps between rounds.
TEST(TestClock, AdvanceMeetsEveryDeadlineOfAPeriodicLoop) {
  enum class Loop { burst_interval, skip_interval, sleeps };
  for (Loop loop : {Loop::burst_interval, Loop::skip_interval, Loop::sleeps}) {
    PausedClock t;
    const Clock::time_point start = t.clock->now();
    std::vector<Duration> fired;
    bool stop = false;
    test::spawn(t.ctx, [&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      if (loop == Loop::sleeps) {
        while (!stop) {
          co_await sleep(400ms);
          fired.push_back(now(ex) - start);
        }
        co_return;
      }
      Interval interval(ex, 400ms, loop == Loop::burst_interval ? MissedTicks::burst : MissedTicks::skip);
      co_await interval.tick();  // the first tick, at once
      while (!stop) {
        const Clock::time_point due = co_await interval.tick();
        EXPECT_EQ(now(ex), due);  // each tick fires at its own deadline
        fired.push_back(due - start);
      }
    });
    const auto real_start = std::chrono::steady_clock::now();
    t.run(t.advance_when_waiting(10s));
    const auto real_elapsed = std::chrono::steady_clock::now() - real_start;

    ASSERT_EQ(fired.size(), 25u) << static_cast<int>(loop);
    for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_EQ(fired[i], Duration(400ms) * (i + 1));
    EXPECT_EQ(t.clock->now() - start, Duration(10s));
    EXPECT_LT(real_elapsed, Duration(10s));  // test time, not real time
    stop = true;
    t.run(t.clock->advance(400ms));
  }
}

TEST(WithTimeout, DropsTheWorkAtItsSuspensionPoint) {
  PausedClock t;
  Channel<int> never;
  bool frame_dropped = false;
  bool finished = false;
  std::optional<Result<int, Elapsed>> result;
  test::spawn(t.ctx, [&]() -> Task<void> {
    auto work = [](Channel<int>& ch, bool* dropped, bool* finished) -> Task<int> {
      test::DropFlag flag(dropped);
      auto v = co_await ch.recv();
      *finished = true;
      co_return v.value_or(0);
    }(never, &frame_dropped, &finished);
    result = co_await with_timeout(std::move(work), 5ms);
  });
  t.run(t.advance_when_waiting(5ms - 1us));
  EXPECT_FALSE(result.has_value());  // not before its deadline
  t.run(t.clock->advance(1us));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  if (!*result) {
    EXPECT_EQ(result->error().after, Duration(5ms));
  }
  EXPECT_TRUE(frame_dropped);
  EXPECT_FALSE(finished);
  // The dropped receiver left the channel: a value sent now stays queued.
  ASSERT_TRUE(never.try_send(1).has_value());
  EXPECT_EQ(never.size(), 1u);
  EXPECT_EQ(t.clock->pending(), 0u);
}

TEST(WithTimeout, PassesTheResultOrTheExceptionOfQuickWork) {
  PausedClock t;
  t.run([]() -> Task<void> {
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
  EXPECT_EQ(t.clock->pending(), 0u);  // the losing timers left the clock
}

TEST(TestClock, TimedWaitsOfTheRuntimePrimitivesUseIt) {
  PausedClock t;
  Semaphore none(0);
  std::optional<bool> acquired;
  test::spawn(t.ctx, [&]() -> Task<void> { acquired = (co_await none.try_acquire_for(10ms)).has_value(); });
  t.run(t.advance_when_waiting(9ms));
  EXPECT_FALSE(acquired.has_value());
  t.run(t.clock->advance(1ms));
  EXPECT_EQ(acquired, std::optional<bool>(false));
  EXPECT_EQ(t.clock->pending(), 0u);
}

TEST(TestClock, ARuntimeBuiltWithItSleepsOnIt) {
  auto clock = std::make_shared<TestClock>();
  RuntimeOptions options;
  options.thread_name = "clock-test";
  options.worker_threads = 2;
  options.test_clock = clock;
  auto rt = Runtime::create(options).value();
  Channel<Duration> woke;
  rt->block_on([&]() -> Task<void> {
    TaskGroup group(rt->executor(), 2);
    const Clock::time_point start = clock->now();
    group.try_spawn([](Channel<Duration>& out, Clock::time_point from) -> Task<void> {
      co_await sleep(1h);
      co_await out.send(now(co_await boost::asio::this_coro::executor) - from);
    }(woke, start));
    while (clock->pending() == 0) co_await test::yield_now();
    co_await clock->advance(2h);
    EXPECT_EQ(co_await woke.recv(), std::optional<Duration>(1h));
    co_await group.stop();
  }());
}

TEST(TestClock, ResumedItRunsAtTheRealRate) {
  PausedClock t;
  t.clock->resume();
  const Clock::time_point start = t.clock->now();
  t.run(sleep(2ms));  // completes without an advance
  EXPECT_GE(t.clock->now() - start, Duration(2ms));
  t.clock->pause();
  const Clock::time_point stopped = t.clock->now();
  EXPECT_EQ(t.clock->now(), stopped);
  t.run(t.clock->advance(1s));
  EXPECT_EQ(t.clock->now() - stopped, Duration(1s));
}

}  // namespace
}  // namespace velta::runtime
