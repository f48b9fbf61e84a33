#pragma once
// A bounded group that owns the tasks it spawns.
//
// Each task runs on a strand of its own over the group's executor, with a cancellation signal of
// its own. The group holds at most `max_tasks` tasks: try_spawn() refuses beyond that, spawn()
// waits for room (first come, first served). stop() refuses further tasks, cancels every task at
// its suspension point and waits until all have ended. An exception that ends a task, other than
// its cancellation, is reported as a panic; the other tasks go on.
//
// Destroying a group that still has tasks cancels them without waiting for them. Once the
// executor's context has shut down (a runtime torn down before a caller on another thread is
// done), the group refuses every task.

#include <cstddef>
#include <memory>

#include "runtime/task.hpp"

namespace velta::runtime {

class TaskGroup {
 public:
  TaskGroup(boost::asio::any_io_executor executor, std::size_t max_tasks);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task` when the group has room and is not stopped (nor its context shut down).
  bool try_spawn(Task<void> task);
  // Starts `task`, waiting for room; false (task dropped) when the group is stopped or its
  // context has shut down.
  Task<bool> spawn(Task<void> task);

  // Cancels every task without waiting.
  void cancel_all();
  // Refuses further tasks, cancels every task and waits until all have ended.
  Task<void> stop();

  // Tasks running, plus places granted to waiting spawn() calls.
  std::size_t size() const;
  bool stopped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velta::runtime
