#include "runtime/waiter.hpp"

#include "runtime/liveness.hpp"
#include "runtime/test_clock.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velta::runtime::detail {
namespace {

// Slot handler: a cancellation of the awaiting task cancels the wait.
struct CancelWait {
  std::weak_ptr<Waiter> waiter;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) w->cancel(WaitResult::cancelled);
  }
};

}  // namespace

void Waiter::set_unlink(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  unlink_ = std::move(hook);
}

bool Waiter::claim() noexcept {
  std::function<void()> hook;
  std::lock_guard lock(mutex_);
  if (state_ != State::pending) return false;
  state_ = State::claimed;
  hook.swap(unlink_);
  return true;
}

void Waiter::finish(std::shared_ptr<void> hold) {
  {
    std::lock_guard lock(mutex_);
    state_ = State::done;
  }
  deliver(WaitResult::granted, std::move(hold));
}

bool Waiter::cancel(WaitResult why, std::shared_ptr<void> hold) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return false;
    state_ = State::done;
    hook.swap(unlink_);
  }
  if (hook) hook();
  deliver(why, std::move(hold));
  return true;
}

bool Waiter::abandon() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return false;
    state_ = State::done;
    hook.swap(unlink_);
  }
  deliver(WaitResult::cancelled, nullptr);
  return true;
}

void Waiter::deliver(WaitResult result, std::shared_ptr<void> hold) {
  Resume resume;
  {
    std::lock_guard lock(mutex_);
    result_ = result;
    has_result_ = true;
    resume.swap(resume_);
    if (!resume) hold_ = std::move(hold);
  }
  if (resume) resume(result, std::move(hold));
}

void Waiter::install(Resume resume) {
  WaitResult result;
  std::shared_ptr<void> hold;
  {
    std::lock_guard lock(mutex_);
    if (!has_result_) {
      resume_ = std::move(resume);
      return;
    }
    result = result_;
    hold = std::move(hold_);
  }
  resume(result, std::move(hold));
}

Task<WaitResult> Waiter::wait() {
  auto initiate = [self = shared_from_this()](auto handler) {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{self});
    auto held = std::make_shared<Handler>(std::move(handler));
    auto ex = boost::asio::get_associated_executor(*held);
    auto liveness = liveness_of(ex);
    self->install([held, ex, liveness](WaitResult r, std::shared_ptr<void> hold) {
      // `hold` goes with the posted handler: released once the task has run on to its next
      // suspension point.
      bool posted = liveness->run_if_alive([&] {
        boost::asio::post(ex, [held, r, hold = std::move(hold)]() mutable { std::move (*held)(r); });
      });
      // The task's context has shut down: its suspended stack may be neither resumed nor
      // destroyed any more, so it is left as it is.
      if (!posted) new std::shared_ptr<Handler>(held);
    });
  };
  // Named rather than written inside the co_await expression: GCC 12 destroys a lambda
  // temporary of a co_await expression twice.
  auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(WaitResult)>(
      std::move(initiate), boost::asio::use_awaitable);
  co_return result;
}

Task<WaitResult> Waiter::wait_for(Duration timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto clock = test_clock_of(ex)) {
    const auto timer = clock->schedule_timeout(clock->now() + timeout, weak_from_this());
    auto result = co_await wait();
    clock->unschedule(timer);
    co_return result;
  }
  boost::asio::steady_timer timer(ex, timeout);
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto w = weak.lock()) w->cancel(WaitResult::timed_out);
  });
  auto result = co_await wait();
  timer.cancel();
  co_return result;
}

bool granted_or_timed_out(WaitResult result) {
  if (result == WaitResult::cancelled) throw_cancelled();
  return result == WaitResult::granted;
}

}  // namespace velta::runtime::detail
