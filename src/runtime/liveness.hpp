#pragma once
// Whether the execution context behind an executor still accepts handlers.
//
// A primitive (lock, channel, task group) may outlive the runtime whose tasks wait on it, for
// instance a process-wide singleton destroyed at exit. Posting a resumption to, or destroying a
// suspended task of, a context that has shut down is undefined, so such resumptions are checked
// here first; the suspended task of a dead context is then left alone (leaked), as the process is
// ending anyway.

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/task.hpp"

namespace velta::runtime::detail {

class ContextLiveness {
 public:
  // Runs `fn` while holding the context open; false (fn not run) once the context shut down.
  // The hold may be taken again by `fn` on the same thread: a task started under it can run
  // its first steps at once and wait on a primitive that resumes it under the hold.
  bool run_if_alive(const std::function<void()>& fn) {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    fn();
    return true;
  }
  bool alive() {
    std::lock_guard lock(mutex_);
    return alive_;
  }
  void mark_dead() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }

 private:
  std::recursive_mutex mutex_;
  bool alive_ = true;
};

std::shared_ptr<ContextLiveness> liveness_of(const boost::asio::any_io_executor& ex);

}  // namespace velta::runtime::detail
