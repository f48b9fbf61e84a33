#pragma once
// Throttled logging: a log site named by a fixed key writes its line at most once per time
// window; occurrences inside the window are only counted. The next line the site writes
// receives the suffix " (suppressed N)" with that count, and N is added to the process-wide
// counter of suppressed lines (published as `throttled_logs_suppressed_total`). The first
// occurrence of a key is written.
//
// Two ways to write a site, over the one registry:
//
//   // The call site's own statement receives the suffix text.
//   throttled_log("vote_gossip", 1500ms, [&](std::string_view suffix) {
//     VLOG_WARN(kTarget, "[throttled] Vote from {} dropped{}", peer, suffix);
//   });
//
//   // Level, key, window and template in one statement. A template that starts with
//   // "[throttled]" ends with a placeholder that receives the suffix; any other template
//   // prints its own fields only. Both forms are checked at compile time.
//   VLOG_THROTTLED_SUFFIX(Level::warn, kTarget, "ancient_ingest_gate", 5s,
//                         "[throttled] Dropping block slot={}{}", slot);
//   VLOG_THROTTLED(Level::debug, kTarget, "consensus_fanout_filter", 15s, "Filtered {} peers", n);
//
// A line below the configured log level is not shown, but its site still counts and resets
// like any other. The emit step runs under the registry's lock: it must not itself go
// through the throttle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/log.hpp"

namespace velta::util {

using ThrottleClock = std::function<std::chrono::steady_clock::time_point()>;

// The text that begins messages written with the suppression suffix.
inline constexpr std::string_view kThrottledPrefix = "[throttled]";

// " (suppressed N)" when `count` is above 0, else empty.
std::string suppressed_suffix(std::uint64_t count);

// One table of throttled sites with its counter of suppressed lines.
class ThrottleRegistry {
 public:
  // An empty clock reads the monotonic clock.
  explicit ThrottleRegistry(ThrottleClock clock = {});

  ThrottleRegistry(const ThrottleRegistry&) = delete;
  ThrottleRegistry& operator=(const ThrottleRegistry&) = delete;

  // Decides one occurrence of site `key`: runs `emit(suffix)` when the window has passed
  // since the site's last written line, counts the occurrence otherwise. Never throws.
  template <class Emit>
  void throttled_log(std::string_view key, std::chrono::nanoseconds window, Emit&& emit) noexcept {
    using Fn = std::remove_reference_t<Emit>;
    occur(
        key, window, [](void* fn, std::string_view suffix) { (*static_cast<Fn*>(fn))(suffix); },
        const_cast<void*>(static_cast<const void*>(&emit)));
  }

  // Lines suppressed so far, across all keys. Read without the lock.
  const std::atomic<std::uint64_t>& suppressed_counter() const noexcept {
    return suppressed_total_;
  }
  std::uint64_t suppressed_total() const noexcept {
    return suppressed_total_.load(std::memory_order_relaxed);
  }

  // Replaces the clock (an empty one reads the monotonic clock). For tests.
  void set_clock(ThrottleClock clock);

 private:
  struct Entry {
    std::uint64_t suppressed = 0;
    std::chrono::steady_clock::time_point last_emitted;
  };
  using EmitFn = void (*)(void*, std::string_view);

  void occur(std::string_view key, std::chrono::nanoseconds window, EmitFn emit,
             void* context) noexcept;
  std::chrono::steady_clock::time_point now() const;

  std::mutex mutex_;
  ThrottleClock clock_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::atomic<std::uint64_t> suppressed_total_{0};
};

// The process-wide registry that every throttled site shares.
ThrottleRegistry& throttle_registry();

// throttled_log on the process-wide registry.
template <class Emit>
void throttled_log(std::string_view key, std::chrono::nanoseconds window, Emit&& emit) noexcept {
  throttle_registry().throttled_log(key, window, std::forward<Emit>(emit));
}

// The process-wide count of suppressed lines.
inline std::uint64_t throttled_logs_suppressed_total() noexcept {
  return throttle_registry().suppressed_total();
}

// --- Start-up self-test ---------------------------------------------------------------------

// True when THROTTLE_SELFTEST is exactly "1".
bool throttle_selftest_requested();

// Drives the site "selftest_rt" (window 50 ms): one written line, five counted occurrences,
// a 60 ms pause, one more written line; then logs whether at least 5 lines were counted.
// Returns the growth of the suppressed-line counter. `sleep` replaces the pause (tests).
std::uint64_t run_throttle_selftest(
    ThrottleRegistry& registry = throttle_registry(),
    const std::function<void(std::chrono::milliseconds)>& sleep = {});

namespace detail {
constexpr bool starts_throttled(std::string_view tmpl) {
  return tmpl.starts_with(kThrottledPrefix);
}
constexpr bool ends_with_placeholder(std::string_view tmpl) { return tmpl.ends_with("{}"); }
}  // namespace detail

}  // namespace velta::util

// A throttled site whose template has no place for the suffix.
#define VLOG_THROTTLED(level_, target_, key_, window_, fmt_, ...)                            \
  do {                                                                                       \
    static_assert(!::velta::util::detail::starts_throttled(fmt_),                            \
                  "a \"[throttled]\" template takes the suffix: use VLOG_THROTTLED_SUFFIX"); \
    ::velta::util::throttled_log(key_, window_, [&](std::string_view) {                      \
      VELTA_LOG(level_, target_, fmt_ __VA_OPT__(, ) __VA_ARGS__);                           \
    });                                                                                      \
  } while (0)

// A throttled site whose "[throttled] ..." template ends with a placeholder for the suffix.
#define VLOG_THROTTLED_SUFFIX(level_, target_, key_, window_, fmt_, ...)               \
  do {                                                                                 \
    static_assert(::velta::util::detail::starts_throttled(fmt_) &&                     \
                      ::velta::util::detail::ends_with_placeholder(fmt_),              \
                  "the template must start with \"[throttled]\" and end with \"{}\""); \
    ::velta::util::throttled_log(key_, window_, [&](std::string_view velta_suffix_) {  \
      VELTA_LOG(level_, target_, fmt_, __VA_ARGS__ __VA_OPT__(, ) velta_suffix_);      \
    });                                                                                \
  } while (0)
