#include "runtime/task_group.hpp"

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/liveness.hpp"
#include "runtime/panic.hpp"
#include "runtime/waiter.hpp"

namespace velta::runtime {
namespace {

struct Entry {
  explicit Entry(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(std::move(ex))) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;
  bool ended = false;  // touched only on the strand
};

}  // namespace

struct TaskGroup::State : std::enable_shared_from_this<TaskGroup::State> {
  State(boost::asio::any_io_executor ex, std::size_t max)
      : executor(std::move(ex)),
        liveness(detail::liveness_of(executor)),
        io(executor.target<boost::asio::io_context::executor_type>()),
        max_tasks(max == 0 ? 1 : max) {}

  ~State() {
    // Strands must not be destroyed after their context: entries of tasks that went down with
    // the context are left as they are.
    if (!running.empty() && !liveness->alive()) new std::map<std::uint64_t, std::shared_ptr<Entry>>(std::move(running));
  }

  boost::asio::any_io_executor executor;
  std::shared_ptr<detail::ContextLiveness> liveness;
  // The executor as an io_context's, to tell its threads; null for another kind.
  const boost::asio::io_context::executor_type* io;
  const std::size_t max_tasks;

  mutable std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Entry>> running;
  std::uint64_t next_id = 0;
  std::size_t reserved = 0;  // places granted to spawn() calls that have not launched yet
  bool stopped = false;
  std::list<std::shared_ptr<detail::Waiter>> room_waiters;
  std::list<std::shared_ptr<detail::Waiter>> idle_waiters;

  std::size_t occupied_locked() const { return running.size() + reserved; }

  // False (task dropped) once the context has shut down: a strand made on a context in
  // teardown, or already destroyed, touches freed memory. On one of the context's own threads
  // the context cannot go meanwhile, and co_spawn may start the task at once, as it always
  // has; otherwise the context is held open while the task starts (for a strand executor the
  // thread may well run the context, and then the task runs its first steps under that hold).
  bool launch_locked(Task<void> task) {
    if (running_here()) {
      if (!liveness->alive()) return false;
      start_locked(std::move(task));
      return true;
    }
    return liveness->run_if_alive([&] { start_locked(std::move(task)); });
  }

  // True on a thread that runs the executor now: its io_context, or the strand it is. A task
  // spawned from inside a strand starts inline on it, so it must not start under the liveness
  // hold, whose lock its own first suspension may take again.
  bool running_here() const {
    if (io != nullptr) return io->running_in_this_thread();
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      return strand->running_in_this_thread();
    }
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      return strand->running_in_this_thread();
    }
    return false;
  }

  void start_locked(Task<void> task) {
    auto id = next_id++;
    auto entry = std::make_shared<Entry>(executor);
    running.emplace(id, entry);
    boost::asio::co_spawn(entry->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              entry->signal.slot(), [self = shared_from_this(), id, entry](std::exception_ptr e) {
                                entry->ended = true;
                                self->finished(id, e);
                              }));
  }

  void finished(std::uint64_t id, const std::exception_ptr& error) {
    if (error && !is_cancellation(error)) report_panic(error);
    std::lock_guard lock(mutex);
    running.erase(id);
    grant_room_locked();
    if (occupied_locked() == 0) {
      for (auto& w : idle_waiters) w->grant();
      idle_waiters.clear();
    }
  }

  void grant_room_locked() {
    while (!room_waiters.empty() && (stopped || occupied_locked() < max_tasks)) {
      auto waiter = std::move(room_waiters.front());
      room_waiters.pop_front();
      if (!waiter->claim()) continue;
      ++reserved;
      waiter->finish();
    }
  }

  void cancel_all_locked() {
    // Once the context has shut down its tasks are gone with it.
    liveness->run_if_alive([this] {
      for (auto& [id, entry] : running) {
        boost::asio::post(entry->strand, [entry = entry] {
          if (!entry->ended) entry->signal.emit(boost::asio::cancellation_type::terminal);
        });
      }
    });
  }

  template <class List>
  std::shared_ptr<detail::Waiter> enqueue_locked(List& list) {
    auto waiter = std::make_shared<detail::Waiter>();
    waiter->set_unlink([weak = weak_from_this(), &list, raw = waiter.get()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      list.remove_if([raw](const auto& w) { return w.get() == raw; });
    });
    list.push_back(waiter);
    return waiter;
  }
};

TaskGroup::TaskGroup(boost::asio::any_io_executor executor, std::size_t max_tasks)
    : state_(std::make_shared<State>(std::move(executor), max_tasks)) {}

TaskGroup::~TaskGroup() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->cancel_all_locked();
  for (auto& w : state_->room_waiters) w->abandon();
  state_->room_waiters.clear();
  for (auto& w : state_->idle_waiters) w->abandon();
  state_->idle_waiters.clear();
}

bool TaskGroup::try_spawn(Task<void> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped || !state_->room_waiters.empty() || state_->occupied_locked() >= state_->max_tasks) return false;
  return state_->launch_locked(std::move(task));
}

Task<bool> TaskGroup::spawn(Task<void> task) {
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) co_return false;
    if (state_->room_waiters.empty() && state_->occupied_locked() < state_->max_tasks) {
      co_return state_->launch_locked(std::move(task));
    }
    waiter = state_->enqueue_locked(state_->room_waiters);
  }
  auto result = co_await waiter->wait();
  detail::granted_or_timed_out(result);
  std::lock_guard lock(state_->mutex);
  --state_->reserved;
  if (state_->stopped) {
    if (state_->occupied_locked() == 0) {
      for (auto& w : state_->idle_waiters) w->grant();
      state_->idle_waiters.clear();
    }
    co_return false;
  }
  co_return state_->launch_locked(std::move(task));
}

void TaskGroup::cancel_all() {
  std::lock_guard lock(state_->mutex);
  state_->cancel_all_locked();
}

Task<void> TaskGroup::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->cancel_all_locked();
    state_->grant_room_locked();
  }
  for (;;) {
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->occupied_locked() == 0) co_return;
      waiter = state_->enqueue_locked(state_->idle_waiters);
    }
    auto result = co_await waiter->wait();
    detail::granted_or_timed_out(result);
  }
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->occupied_locked();
}

bool TaskGroup::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

}  // namespace velta::runtime
