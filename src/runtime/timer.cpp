#include "runtime/timer.hpp"

#include <array>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/panic.hpp"

namespace velta::runtime {

Task<void> sleep(Duration duration) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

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
      : timer(ex), schedule(Clock::now(), period, missed) {}
  boost::asio::steady_timer timer;
  IntervalSchedule schedule;
};

Interval::Interval(boost::asio::any_io_executor executor, Duration period, MissedTicks missed)
    : impl_(std::make_unique<Impl>(std::move(executor), period, missed)) {}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

Task<Clock::time_point> Interval::tick() {
  Clock::time_point due = impl_->schedule.next();
  if (Clock::now() < due) {
    impl_->timer.expires_at(due);
    co_await impl_->timer.async_wait(boost::asio::use_awaitable);
  }
  impl_->schedule.advance(Clock::now());
  co_return due;
}

namespace detail {

Task<bool> race_timeout(Task<void> work, Duration timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, timeout);
  auto [order, work_error, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(work), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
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
