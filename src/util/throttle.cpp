#include "util/throttle.hpp"

#include <limits>
#include <thread>

#include "util/env.hpp"

namespace velta::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::string_view kSelftestTarget = "velta_blockchain";

// now - last, 0 when last is not before now, saturating instead of overflowing.
nanoseconds elapsed_since(steady_clock::time_point last, steady_clock::time_point now) {
  if (now <= last) return nanoseconds::zero();
  const auto a = now.time_since_epoch().count();
  const auto b = last.time_since_epoch().count();
  if (b < 0 && a > std::numeric_limits<decltype(a)>::max() + b) return nanoseconds::max();
  return nanoseconds(a - b);
}

// The start of a new entry: one window before now, so that the first occurrence is written;
// now itself when the clock cannot be taken back that far.
steady_clock::time_point first_last_emitted(steady_clock::time_point now, nanoseconds window) {
  const auto since_min = elapsed_since(steady_clock::time_point::min(), now);
  if (since_min < window) return now;
  return now - window;
}

}  // namespace

std::string suppressed_suffix(std::uint64_t count) {
  return count > 0 ? fmt::format(" (suppressed {})", count) : std::string();
}

ThrottleRegistry::ThrottleRegistry(ThrottleClock clock) : clock_(std::move(clock)) {}

void ThrottleRegistry::set_clock(ThrottleClock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

steady_clock::time_point ThrottleRegistry::now() const {
  return clock_ ? clock_() : steady_clock::now();
}

void ThrottleRegistry::occur(std::string_view key, nanoseconds window, EmitFn emit,
                             void* context) noexcept {
  if (window < nanoseconds::zero()) window = nanoseconds::zero();
  try {
    std::lock_guard lock(mutex_);
    const auto now = this->now();
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(key), Entry{0, first_last_emitted(now, window)}).first;
    }
    Entry& entry = it->second;
    if (elapsed_since(entry.last_emitted, now) < window) {
      ++entry.suppressed;
      return;
    }
    const std::uint64_t held_back = entry.suppressed;
    const std::string suffix = suppressed_suffix(held_back);
    entry.last_emitted = now;
    entry.suppressed = 0;
    try {
      emit(context, suffix);
    } catch (...) {
      // The site's line is lost; its count is still published below.
    }
    if (held_back > 0) suppressed_total_.fetch_add(held_back, std::memory_order_relaxed);
  } catch (...) {
    // No memory for a new entry or the suffix: this occurrence goes unrecorded.
  }
}

ThrottleRegistry& throttle_registry() {
  // Never destroyed: sites may fire from threads that outlive static destruction.
  static auto* registry = new ThrottleRegistry();
  return *registry;
}

bool throttle_selftest_requested() {
  const auto value = env_text("THROTTLE_SELFTEST");
  return value && *value == "1";
}

std::uint64_t run_throttle_selftest(ThrottleRegistry& registry,
                                    const std::function<void(std::chrono::milliseconds)>& sleep) {
  using namespace std::chrono_literals;
  constexpr std::string_view kKey = "selftest_rt";
  constexpr auto kWindow = 50ms;

  const std::uint64_t baseline = registry.suppressed_total();
  registry.throttled_log(kKey, kWindow, [](std::string_view) {
    VLOG_INFO(kSelftestTarget, "Throttle self-test: initial emit");
  });
  for (int i = 0; i < 5; ++i) registry.throttled_log(kKey, kWindow, [](std::string_view) {});
  if (sleep) {
    sleep(60ms);
  } else {
    std::this_thread::sleep_for(60ms);
  }
  registry.throttled_log(kKey, kWindow, [](std::string_view suffix) {
    VLOG_INFO(kSelftestTarget, "Throttle self-test: flush emit{}", suffix);
  });
  const std::uint64_t now_total = registry.suppressed_total();
  const std::uint64_t diff = now_total > baseline ? now_total - baseline : 0;
  if (diff < 5) {
    VLOG_ERROR(
        kSelftestTarget,
        "Throttle self-test anomaly (expected >=5 suppressed, got {}). Continuing without panic "
        "(release mode).",
        diff);
  } else {
    VLOG_INFO(kSelftestTarget, "Throttle self-test passed (suppressed {} lines)", diff);
  }
  return diff;
}

}  // namespace velta::util
