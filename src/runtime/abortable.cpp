#include "runtime/abortable.hpp"

#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/waiter.hpp"

namespace velta::runtime {

namespace detail {
struct AbortState {
  std::mutex mutex;
  bool aborted = false;
  std::shared_ptr<Waiter> waiter;
};
}  // namespace detail

namespace {

// Completes once abort() was called; cancelled with its task otherwise.
Task<void> wait_for_abort(std::shared_ptr<detail::AbortState> state) {
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->aborted) co_return;
    waiter = std::make_shared<detail::Waiter>();
    waiter->set_unlink([weak = std::weak_ptr<detail::AbortState>(state), raw = waiter.get()] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard inner(s->mutex);
      if (s->waiter.get() == raw) s->waiter.reset();
    });
    state->waiter = waiter;
  }
  auto result = co_await waiter->wait();
  detail::granted_or_timed_out(result);
}

Task<void> run_abortable(Task<void> body, std::shared_ptr<detail::AbortState> state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->aborted) co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, body_error, abort_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(body), boost::asio::deferred),
          boost::asio::co_spawn(ex, wait_for_abort(state), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (body_error) std::rethrow_exception(body_error);
    co_return;
  }
  // The abort wait ended without an abort: the wrapper itself was cancelled.
  if (abort_error) throw_cancelled();
}

}  // namespace

void AbortHandle::abort() const {
  if (!state_) return;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->aborted) return;
    state_->aborted = true;
    waiter = std::move(state_->waiter);
  }
  if (waiter) waiter->grant();
}

bool AbortHandle::aborted() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}

AbortableTask make_abortable(Task<void> body) {
  auto state = std::make_shared<detail::AbortState>();
  return AbortableTask{run_abortable(std::move(body), state), AbortHandle(state)};
}

}  // namespace velta::runtime
