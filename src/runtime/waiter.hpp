#pragma once
// The suspension point shared by every primitive of the runtime (locks, semaphores, channels,
// task groups, the blocking pool).
//
// A primitive keeps the waiters of suspended tasks in its own queue, under its own mutex. Exactly
// one of two things ends a wait: the primitive grants it (claim(), hand over whatever the waiter
// is owed, finish()), or it is cancelled (the task's cancellation, a time-out, or the primitive
// going away). A cancelled waiter first runs the unlink hook that the primitive installed, so the
// primitive drops it from its queue (and wakes whoever the waiter was holding back), then the task
// resumes. Resumption is always posted to the task's own executor, never run inline, so granting
// under the primitive's mutex is safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/task.hpp"

namespace velta::runtime::detail {

enum class WaitResult : std::uint8_t { granted, cancelled, timed_out };

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Run (without the waiter's lock) when the wait is cancelled or times out.
  void set_unlink(std::function<void()> hook);

  // Takes the waiter for granting: false when it was cancelled first. After a successful claim
  // the task stays suspended until finish().
  bool claim() noexcept;
  // Resumes a claimed waiter with `granted`. `hold` (if any) is kept until the resumed task
  // has run up to its next suspension point.
  void finish(std::shared_ptr<void> hold = nullptr);
  bool grant() {
    if (!claim()) return false;
    finish();
    return true;
  }

  // Ends a pending wait with `why` (cancelled or timed_out): unlinks, then resumes the task;
  // `hold` as for finish(). False when the waiter was already claimed or ended.
  bool cancel(WaitResult why, std::shared_ptr<void> hold = nullptr);
  // Ends a pending wait with `cancelled` without the unlink hook (the primitive is going away).
  bool abandon();

  // Suspends until granted or cancelled. Cancelling the awaiting task cancels the wait.
  Task<WaitResult> wait();
  // As wait(), but a timer on the task's clock (timer.hpp) cancels the wait with `timed_out`
  // after `timeout` unless it was granted first.
  Task<WaitResult> wait_for(Duration timeout);

  // Installs the function that resumes the suspended task (used by wait()); it receives the
  // result and the hold of finish() or cancel().
  using Resume = std::function<void(WaitResult, std::shared_ptr<void>)>;
  void install(Resume resume);

 private:
  void deliver(WaitResult result, std::shared_ptr<void> hold);

  enum class State : std::uint8_t { pending, claimed, done };

  std::mutex mutex_;
  State state_ = State::pending;
  bool has_result_ = false;
  WaitResult result_ = WaitResult::granted;
  std::shared_ptr<void> hold_;
  Resume resume_;
  std::function<void()> unlink_;
};

// Turns the end of a wait into the caller's outcome: true when granted, false on time-out;
// a cancelled wait rethrows the task's cancellation.
bool granted_or_timed_out(WaitResult result);

}  // namespace velta::runtime::detail
