#pragma once
// Pool of threads for blocking work (database calls, file I/O), kept off the coroutine workers.
//
// Threads are started lazily, one when a job finds no idle thread, up to `max_threads`; a thread
// idle for `keep_alive` ends. Every thread carries the pool's name and stack size. Jobs wait in
// FIFO order when every thread is busy.
//
// run_blocking(fn) runs fn on a pool and resumes the awaiting task on its own executor with fn's
// result, or rethrows fn's exception there. Cancelling the awaiting task resumes it at once with
// the cancellation; fn keeps running and its result is dropped.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/thread.hpp"

namespace velta::runtime {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, ThreadOptions thread,
               std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Shuts down, waiting up to 10 s for running jobs, unless shutdown() ran already.
  ~BlockingPool();

  // Queues `job`. False after shutdown, or when no thread runs and none can be started.
  bool submit(std::function<void()> job);

  // Refuses new jobs, drops queued ones and waits up to `wait` for running jobs to end; threads
  // still busy after that finish on their own.
  void shutdown(std::chrono::milliseconds wait);

  std::size_t max_threads() const noexcept;
  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The blocking pool of the runtime the calling thread belongs to; outside any runtime a
// process-wide pool (128 threads named "velta-blocking", 8 MiB stacks).
BlockingPool& current_blocking_pool();

namespace detail {

template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
  template <class F>
  void run(F& fn) {
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  }
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct BlockingResult<void> {
  std::exception_ptr error;
  template <class F>
  void run(F& fn) {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

// Runs `job` on `pool` and completes once it has run.
Task<void> run_on_pool(BlockingPool& pool, std::function<void()> job);

}  // namespace detail

template <class F>
auto run_blocking(BlockingPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto work = std::make_shared<F>(std::move(fn));
  std::function<void()> job = [result, work] { result->run(*work); };
  co_await detail::run_on_pool(pool, std::move(job));
  co_return result->take();
}

template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  return run_blocking(current_blocking_pool(), std::move(fn));
}

}  // namespace velta::runtime
