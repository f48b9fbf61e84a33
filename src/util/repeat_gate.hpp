#pragma once
// Repeat-log gates: let a repeating warning through when the condition it reports changed
// (a different key) and otherwise at most once per REPEAT_GATE_WINDOW_MS of wall time.
//
//   if (repeat_gate_atomic(block_index)) VLOG_WARN(...);
//
// The free functions use one process-wide gate each and the process-wide wall clock
// (util/clock.hpp). The classes are the same gates for code and tests that want their
// own state or clock.

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "util/clock.hpp"

namespace velta::util {

inline constexpr std::uint64_t REPEAT_GATE_WINDOW_MS = 300'000;

// Exact under contention: one caller at a time decides and updates the record.
class RepeatGateLocked {
 public:
  // `clock` null: the process-wide wall clock, looked up at each call.
  explicit RepeatGateLocked(const WallClock* clock = nullptr) : clock_(clock) {}
  bool allow(std::uint64_t key);

 private:
  struct Last {
    std::uint64_t key;
    std::uint64_t ms;
  };
  const WallClock* clock_;
  std::mutex mutex_;
  std::optional<Last> last_;
};

// Lock-free: the key exchange and the time update are separate steps, so two callers
// with different keys may both pass, and the key may change on a suppressed call.
class RepeatGateAtomic {
 public:
  explicit RepeatGateAtomic(const WallClock* clock = nullptr) : clock_(clock) {}
  bool allow(std::uint64_t key);

 private:
  const WallClock* clock_;
  std::atomic<std::uint64_t> last_key_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::uint64_t> last_ms_{0};
};

// Process-wide gates: true when the line may be logged now.
bool repeat_gate_locked(std::uint64_t key);
bool repeat_gate_atomic(std::uint64_t key);

}  // namespace velta::util
