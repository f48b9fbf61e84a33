#pragma once
// A task that its starter can abort: the task ends at its current suspension point as if
// cancelled, whatever it was waiting for, and runs no code past that point. Releasing the
// handle does not abort. Cancelling the spawned wrapper (its task group stopping) cancels the
// task as well.

#include <memory>
#include <utility>

#include "runtime/task.hpp"

namespace velta::runtime {

namespace detail {
struct AbortState;
}

class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::AbortState> state) : state_(std::move(state)) {}

  // Ends the task at its current suspension point; a task that has not started yet never runs.
  // Later calls do nothing.
  void abort() const;
  bool aborted() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::AbortState> state_;
};

struct AbortableTask {
  Task<void> task;  // to spawn
  AbortHandle handle;
};

AbortableTask make_abortable(Task<void> body);

}  // namespace velta::runtime
