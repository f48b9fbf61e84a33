#pragma once
// Timers: sleep, periodic intervals and time-outs, all on the awaiting task's executor and on
// the clock of its context: the steady clock, or a TestClock given to it (test_clock.hpp).

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::runtime {

// The time on the clock of the context behind `ex`.
Clock::time_point now(const boost::asio::any_io_executor& ex);

Task<void> sleep(Duration duration);
Task<void> sleep_until(Clock::time_point deadline);

// What an interval does with ticks missed while its owner was busy.
enum class MissedTicks {
  burst,  // fire them at once, back to back, until the schedule is caught up
  skip,   // drop them; the next tick falls on the next multiple of the period that lies ahead
};

// The deadlines of an interval: the first tick is due at `start`, then one every `period`.
class IntervalSchedule {
 public:
  IntervalSchedule(Clock::time_point start, Duration period, MissedTicks missed);
  // Deadline of the next tick.
  Clock::time_point next() const { return next_; }
  // Records that the tick due at next() fired at `now` and moves to the following deadline.
  void advance(Clock::time_point now);
  Duration period() const { return period_; }

 private:
  Clock::time_point next_;
  Duration period_;
  MissedTicks missed_;
};

// A periodic timer whose first tick completes at once. A zero period panics.
class Interval {
 public:
  Interval(boost::asio::any_io_executor executor, Duration period, MissedTicks missed = MissedTicks::burst);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // Waits for the next tick and returns the deadline it was due at.
  Task<Clock::time_point> tick();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error of with_timeout: the work did not finish within `after`.
struct Elapsed {
  Duration after;
};

namespace detail {
// Completes at `deadline` on the clock of the awaiting task; a deadline already passed still
// lets other ready handlers run first. Cancelling the task cancels the wait.
Task<void> wait_until(Clock::time_point deadline);

// Runs `work` against a timer of `timeout`. True when the work finished first (its exception,
// if any, is rethrown); false when the timer won and the work was cancelled at its suspension
// point and has ended.
Task<bool> race_timeout(Task<void> work, Duration timeout);
}  // namespace detail

// Runs `task` for at most `timeout`. On time-out the task is cancelled at its suspension point
// and dropped, and the result is Elapsed. An exception of the task reaches the caller.
template <class T>
Task<Result<T, Elapsed>> with_timeout(Task<T> task, Duration timeout) {
  if constexpr (std::is_void_v<T>) {
    bool finished = co_await detail::race_timeout(std::move(task), timeout);
    if (!finished) co_return Err(Elapsed{timeout});
    co_return Result<void, Elapsed>{};
  } else {
    std::optional<T> out;
    bool finished = co_await detail::race_timeout(detail::store_result(std::move(task), out), timeout);
    if (!finished || !out) co_return Err(Elapsed{timeout});
    co_return std::move(*out);
  }
}

}  // namespace velta::runtime
