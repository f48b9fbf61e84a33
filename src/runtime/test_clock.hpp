#pragma once
// A clock for test runs. An execution context given a TestClock (a runtime through
// RuntimeOptions::test_clock, a private io_context through use_test_clock) runs its sleeps,
// intervals, time-outs and timed waits on it instead of the steady clock.
//
// The clock starts paused: time stands still until the test advances it. advance() moves time
// forward one due deadline at a time; at each, the timers due fire and the tasks they wake run
// up to their next suspension point before time moves on, so a loop of sleeps or an interval
// sees every deadline it would see in real time, in a fraction of the time. resume() lets time
// flow at the real rate again from where it stands; pause() stops it again.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/task.hpp"

namespace boost::asio {
class execution_context;
}

namespace velta::runtime {

namespace detail {
class Waiter;
}

class TestClock {
 public:
  TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  // Tasks still waiting on the clock are abandoned (their waits end as cancelled).
  ~TestClock();

  Clock::time_point now() const;
  bool paused() const;
  void pause();
  void resume();

  // Moves time forward by `by`, firing the due deadlines in order. Completes when time has
  // reached now() + `by` and the tasks woken at the last deadline have run up to their next
  // suspension point.
  Task<void> advance(Duration by);

  // Timers waiting on the clock.
  std::size_t pending() const;

  // ---- Used by the runtime's timers ----
  struct TimerKey {
    Clock::time_point deadline;
    std::uint64_t id = 0;
    auto operator<=>(const TimerKey&) const = default;
  };
  // At `deadline` the waiter is granted.
  TimerKey schedule_grant(Clock::time_point deadline, std::shared_ptr<detail::Waiter> waiter);
  // At `deadline` the waiter, if still there, is cancelled with `timed_out`.
  TimerKey schedule_timeout(Clock::time_point deadline, std::weak_ptr<detail::Waiter> waiter);
  void unschedule(const TimerKey& key);

 private:
  struct Entry {
    std::shared_ptr<detail::Waiter> grant;
    std::weak_ptr<detail::Waiter> time_out;
  };
  using Entries = std::map<TimerKey, Entry>;

  TimerKey add_locked(Clock::time_point deadline, Entry entry);
  Clock::time_point now_locked() const;
  void set_now_locked(Clock::time_point t);
  Entries take_due_locked(Clock::time_point t);
  static void fire(Entries& due, const std::shared_ptr<void>& hold);
  void drive();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = true;
  Clock::time_point mark_;       // the time on this clock at real_mark_
  Clock::time_point real_mark_;  // steady time when mark_ was set
  std::uint64_t next_id_ = 0;
  Entries entries_;
  bool stopping_ = false;
  std::thread driver_;  // fires deadlines while the clock runs; started by the first resume()
};

// Runs the timers of `ctx` on `clock` (nullptr: the steady clock). Set it before the context
// runs timers.
void use_test_clock(boost::asio::execution_context& ctx, std::shared_ptr<TestClock> clock);

// The test clock of the context behind `ex`; nullptr when it runs on the steady clock.
std::shared_ptr<TestClock> test_clock_of(const boost::asio::any_io_executor& ex);

}  // namespace velta::runtime
