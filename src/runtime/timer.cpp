#include "runtime/timer.hpp"

#include <array>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/panic.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/waiter.hpp"

namespace velta::runtime {

Clock::time_point now(const boost::asio::any_io_executor& ex) {
  if (auto clock = test_clock_of(ex)) return clock->now();
  return Clock::now();
}

Task<void> sleep(Duration duration) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await detail::wait_until(now(ex) + duration);
}

Task<void> sleep_until(Clock::time_point deadline) { return detail::wait_until(deadline); }

IntervalSchedule::IntervalSchedule(Clock::time_point start, Duration period, MissedTicks missed)
    : next_(start), period_(period), missed_(missed) {
  if (period_ <= Duration::zero()) panic("interval period must be positive");
}

void IntervalSchedule::advance(Clock::time_point now) {
  Clock::time_point following = next_ + period_;
  if (missed_ == MissedTicks::skip && now >= following) {
    // Next multiple of the period after `now`, counted from the original schedule.
    auto behind = (now - next_) / period_;
    following = next_ + period_ * (behind + 1);
  }
  next_ = following;
}

struct Interval::Impl {
  Impl(boost::asio::any_io_executor ex, Duration period, MissedTicks missed)
      : executor(std::move(ex)), schedule(now(executor), period, missed) {}
  boost::asio::any_io_executor executor;
  IntervalSchedule schedule;
};

Interval::Interval(boost::asio::any_io_executor executor, Duration period, MissedTicks missed)
    : impl_(std::make_unique<Impl>(std::move(executor), period, missed)) {}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

Task<Clock::time_point> Interval::tick() {
  Clock::time_point due = impl_->schedule.next();
  if (now(impl_->executor) < due) co_await detail::wait_until(due);
  impl_->schedule.advance(now(impl_->executor));
  co_return due;
}

namespace detail {

Task<void> wait_until(Clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto clock = test_clock_of(ex);
  if (!clock) {
    boost::asio::steady_timer timer(ex, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  if (clock->now() >= deadline) {
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return;
  }
  auto waiter = std::make_shared<Waiter>();
  const auto key = clock->schedule_grant(deadline, waiter);
  waiter->set_unlink([weak = std::weak_ptr<TestClock>(clock), key] {
    if (auto c = weak.lock()) c->unschedule(key);
  });
  clock.reset();
  if (co_await waiter->wait() != WaitResult::granted) throw_cancelled();
}

Task<bool> race_timeout(Task<void> work, Duration timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  const Clock::time_point deadline = now(ex) + timeout;
  auto [order, work_error, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(work), boost::asio::deferred),
          boost::asio::co_spawn(ex, wait_until(deadline), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return true;
  }
  // A timer that ended without expiring was cancelled with the awaiting task.
  if (timer_error) throw_cancelled();
  // The timer won; work that still finished cleanly keeps its result.
  co_return !work_error;
}

}  // namespace detail
}  // namespace velta::runtime
