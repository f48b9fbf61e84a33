#include "security/rate_limiter.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <limits>

#include "runtime/timer.hpp"

namespace velta::security {

runtime::Duration WindowDuration::to_duration() const {
  using namespace std::chrono;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(duration_cast<seconds>(runtime::Duration::max()).count()) - 1;
  if (secs >= kMaxSecs) return runtime::Duration::max();
  return duration_cast<runtime::Duration>(seconds(secs) + nanoseconds(nanos));
}

RateLimiter::RateLimiter(RateLimiterConfig config) : config_(config), window_(config.window_duration.to_duration()) {}

RateLimiter::Decision RateLimiter::check(std::string_view client_ip, runtime::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = clients_.try_emplace(std::string(client_ip), ClientWindow{now, 0, 0});
  ClientWindow& w = it->second;
  const runtime::Duration elapsed = now > w.window_start ? now - w.window_start : runtime::Duration::zero();
  if (elapsed >= window_) w = ClientWindow{now, 0, 0};
  if (w.request_count < std::numeric_limits<std::uint32_t>::max()) ++w.request_count;
  const std::uint64_t allowed = std::uint64_t{config_.max_requests} + config_.burst_allowance;
  if (w.request_count > allowed) return refusal(w, now);
  if (w.request_count > config_.max_requests) ++w.burst_used;
  return {false, 0};
}

RateLimiter::Decision RateLimiter::peek(std::string_view client_ip, runtime::Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(std::string(client_ip));
  if (it == clients_.end()) return {false, 0};
  const ClientWindow& w = it->second;
  const runtime::Duration elapsed = now > w.window_start ? now - w.window_start : runtime::Duration::zero();
  const std::uint64_t allowed = std::uint64_t{config_.max_requests} + config_.burst_allowance;
  if (elapsed >= window_ || w.request_count < allowed) return {false, 0};
  return refusal(w, now);
}

RateLimiter::Decision RateLimiter::refusal(const ClientWindow& w, runtime::Clock::time_point now) const {
  const runtime::Duration since = now > w.window_start ? now - w.window_start : runtime::Duration::zero();
  const runtime::Duration left = window_ > since ? window_ - since : runtime::Duration::zero();
  return {true, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count())};
}

std::size_t RateLimiter::purge_stale_clients(runtime::Clock::time_point now) {
  const runtime::Duration stale = window_ > runtime::Duration::max() / 2 ? runtime::Duration::max() : window_ * 2;
  std::lock_guard lock(mutex_);
  return std::erase_if(clients_, [&](const auto& entry) {
    const auto& start = entry.second.window_start;
    const runtime::Duration elapsed = now > start ? now - start : runtime::Duration::zero();
    return elapsed >= stale;
  });
}

std::size_t RateLimiter::client_count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

runtime::Task<void> rate_limiter_purge_task(std::shared_ptr<RateLimiter> limiter) {
  const auto executor = co_await boost::asio::this_coro::executor;
  runtime::Interval interval(executor, kRateLimiterPurgePeriod);
  for (;;) {
    co_await interval.tick();
    limiter->purge_stale_clients(runtime::now(executor));
  }
}

}  // namespace velta::security
