#include "runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace velta::runtime {

struct BlockingPool::State {
  std::size_t max_threads;
  ThreadOptions thread;
  std::chrono::milliseconds keep_alive;

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<std::function<void()>> jobs;
  std::size_t live = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void pool_thread(const std::shared_ptr<BlockingPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->jobs.empty()) {
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        report_panic(std::current_exception());
      }
      job = nullptr;
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    bool woken = state->work_ready.wait_for(lock, state->keep_alive,
                                            [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (!woken) break;
  }
  if (--state->live == 0) state->all_exited.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, ThreadOptions thread, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->thread = std::move(thread);
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() {
  {
    // Already shut down: the caller chose how long to wait then; do not wait again.
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
  }
  shutdown(std::chrono::seconds(10));
}

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  if (state_->jobs.size() <= state_->idle) {
    state_->work_ready.notify_one();
    return true;
  }
  if (state_->live < state_->max_threads) {
    auto thread = spawn_thread(state_->thread, [state = state_] { pool_thread(state); });
    if (thread) {
      ++state_->live;
      thread->detach();
    } else if (state_->live == 0) {
      state_->jobs.pop_back();
      return false;
    }
  }
  if (state_->idle > 0) state_->work_ready.notify_one();
  return true;
}

void BlockingPool::shutdown(std::chrono::milliseconds wait) {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->work_ready.notify_all();
    state_->all_exited.wait_for(lock, wait, [&] { return state_->live == 0; });
  }
}

std::size_t BlockingPool::max_threads() const noexcept { return state_->max_threads; }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

BlockingPool& current_blocking_pool() {
  if (auto* rt = Runtime::current()) return rt->blocking_pool();
  static BlockingPool fallback(128, ThreadOptions{"velta-blocking", std::size_t{8} << 20});
  return fallback;
}

namespace detail {
namespace {

// Ends the wait of the awaiting task with a cancellation if the job is dropped unrun.
struct JobCompletion {
  explicit JobCompletion(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
  JobCompletion(const JobCompletion&) = delete;
  JobCompletion& operator=(const JobCompletion&) = delete;
  ~JobCompletion() { waiter->abandon(); }
  std::shared_ptr<Waiter> waiter;
};

}  // namespace

Task<void> run_on_pool(BlockingPool& pool, std::function<void()> job) {
  auto waiter = std::make_shared<Waiter>();
  auto completion = std::make_shared<JobCompletion>(waiter);
  bool queued = pool.submit([job = std::move(job), completion]() mutable {
    {
      // The job, and whatever it holds (a database handle, say), is gone before the waiting
      // task resumes: a caller that drops its own reference next really releases the object.
      auto run = std::move(job);
      run();
    }
    completion->waiter->grant();
  });
  completion.reset();
  if (!queued) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                       "blocking pool cannot run the job");
  auto result = co_await waiter->wait();
  granted_or_timed_out(result);
}

}  // namespace detail
}  // namespace velta::runtime
