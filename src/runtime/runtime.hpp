#pragma once
// The multi-threaded runtime: an io_context driven by named worker threads with a chosen stack
// size, plus a lazily grown blocking pool whose threads carry the same name and stack size.
//
// Tasks are spawned onto executor() through a TaskGroup (task_group.hpp), which owns them. An
// exception that escapes a handler on a worker is reported as a panic and the worker goes on.
// block_on() drives a root task on the calling thread, which is not one of the workers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"
#include "util/result.hpp"

namespace boost::asio {
class io_context;
}

namespace velta::runtime {

// Worker count of a runtime built without an explicit one.
inline constexpr const char* kDefaultWorkerThreadsVar = "VELTA_DEFAULT_WORKER_THREADS";

class TestClock;

struct RuntimeOptions {
  std::string thread_name = "velta-worker";
  // Unset: VELTA_DEFAULT_WORKER_THREADS when it holds a count above 0, else the available
  // CPUs. create() stores the count it used here.
  std::optional<std::size_t> worker_threads;
  std::size_t max_blocking_threads = 128;
  std::size_t stack_size = std::size_t{8} << 20;  // bytes, workers and blocking threads alike
  // How long shutdown() waits for blocking jobs still running.
  std::chrono::milliseconds blocking_shutdown_wait = std::chrono::seconds(10);
  // For test runs: the clock of the runtime's timers (also those of block_on); empty for the
  // steady clock.
  std::shared_ptr<TestClock> test_clock = nullptr;
};

class Runtime {
 public:
  // Builds the runtime and starts its workers. A zero worker count panics with "Worker threads
  // cannot be set to 0", a zero blocking limit with "Max blocking threads cannot be set to 0",
  // before any thread starts. Fails with the operating system's error when the I/O driver or a
  // worker thread cannot be created.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::any_io_executor executor() const;
  BlockingPool& blocking_pool();
  const RuntimeOptions& options() const;

  // Runs `task` on the calling thread until it completes and returns its value or rethrows its
  // exception. Work that the task spawns onto executor() runs on the workers. A stop request on
  // `stop` cancels the task.
  template <class T>
  T block_on(Task<T> task, std::stop_token stop = {}) {
    if constexpr (std::is_void_v<T>) {
      drive(std::move(task), std::move(stop));
    } else {
      std::optional<T> out;
      drive(detail::store_result(std::move(task), out), std::move(stop));
      return std::move(*out);
    }
  }

  // Stops the workers (handlers still queued are dropped with the tasks they belong to) and the
  // blocking pool. Called by the destructor; later calls do nothing.
  void shutdown();

  // The runtime whose worker (or block_on caller) is the calling thread, if any.
  static Runtime* current() noexcept;

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  void drive(Task<void> task, std::stop_token stop);

  std::unique_ptr<Impl> impl_;
};

// A dedicated named thread with a small runtime of its own, running one main task.
class DedicatedThread {
 public:
  // Starts a thread named options.thread_name (stack options.stack_size) that builds a runtime
  // from `options` and runs `main()` on it with block_on. Fails when the thread or its runtime
  // cannot be built. A panic of the main task is reported and ends only this thread.
  static Result<std::unique_ptr<DedicatedThread>> start(RuntimeOptions options, std::function<Task<void>()> main);

  DedicatedThread(const DedicatedThread&) = delete;
  DedicatedThread& operator=(const DedicatedThread&) = delete;
  // Cancels the main task and joins the thread.
  ~DedicatedThread();

  // Cancels the main task at its next suspension point.
  void request_stop();
  // Waits until the main task has ended and the thread's runtime is shut down.
  void join();

 private:
  DedicatedThread() = default;
  std::stop_source stop_;
  NativeThread thread_;
};

namespace detail {
// Runs `task` on `ctx` from the calling thread until the task completes (other handlers of ctx
// may remain queued), then rethrows the task's exception if it had one.
void drive_context(boost::asio::io_context& ctx, Task<void> task, std::stop_token stop);
}  // namespace detail

}  // namespace velta::runtime
