#pragma once
// Per-client request limiter: a fixed window per client IP address with a burst allowance on
// top. Requests are counted, refused ones included; a request beyond max_requests +
// burst_allowance within the window is refused with the whole seconds left in the window.
// Clients whose window began two window lengths ago or more are removed by the purge, which
// rate_limiter_purge_task runs every 300 s, so the map stays bounded by the recent clients.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/task.hpp"

namespace velta::security {

// A window length as the configuration file writes it.
struct WindowDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  bool operator==(const WindowDuration&) const = default;
  // The length as a clock duration, saturating at the largest one.
  runtime::Duration to_duration() const;
};

struct RateLimiterConfig {
  std::uint32_t max_requests = 0;
  WindowDuration window_duration;
  std::uint32_t burst_allowance = 0;

  bool operator==(const RateLimiterConfig&) const = default;
};

inline constexpr std::chrono::seconds kRateLimiterPurgePeriod{300};
// The key of requests that carry no remote address.
inline constexpr std::string_view kNoRemoteAddress = "0.0.0.0";

class RateLimiter {
 public:
  struct Decision {
    bool limited = false;
    std::uint64_t retry_after_seconds = 0;  // meaningful when limited
  };

  explicit RateLimiter(RateLimiterConfig config);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts one request of `client_ip` (an address text) at `now`.
  Decision check(std::string_view client_ip, runtime::Clock::time_point now);
  // Whether a request of `client_ip` at `now` would be refused; counts nothing.
  Decision peek(std::string_view client_ip, runtime::Clock::time_point now) const;
  // Removes the clients whose window began at least two window lengths before `now`; returns
  // how many.
  std::size_t purge_stale_clients(runtime::Clock::time_point now);

  std::size_t client_count() const;
  const RateLimiterConfig& config() const { return config_; }

 private:
  struct ClientWindow {
    runtime::Clock::time_point window_start;
    std::uint32_t request_count = 0;
    std::uint32_t burst_used = 0;
  };

  // The refusal for a window already over the limit at `now`, with the whole seconds it has left.
  Decision refusal(const ClientWindow& w, runtime::Clock::time_point now) const;

  const RateLimiterConfig config_;
  const runtime::Duration window_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ClientWindow> clients_;
};

// Purges `limiter` every 300 s on the clock of the running task (first purge at once); never
// ends of its own accord.
runtime::Task<void> rate_limiter_purge_task(std::shared_ptr<RateLimiter> limiter);

}  // namespace velta::security
