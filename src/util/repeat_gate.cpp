#include "util/repeat_gate.hpp"

namespace velta::util {
namespace {

std::uint64_t now_ms(const WallClock* clock) { return unix_millis(clock ? clock->now() : wall_now()); }

std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

bool RepeatGateLocked::allow(std::uint64_t key) {
  const std::uint64_t now = now_ms(clock_);
  std::lock_guard lock(mutex_);
  if (last_ && last_->key == key && elapsed_ms(now, last_->ms) < REPEAT_GATE_WINDOW_MS) return false;
  last_ = Last{key, now};
  return true;
}

bool RepeatGateAtomic::allow(std::uint64_t key) {
  const std::uint64_t now = now_ms(clock_);
  const std::uint64_t previous = last_key_.exchange(key, std::memory_order_acq_rel);
  if (key != previous || elapsed_ms(now, last_ms_.load(std::memory_order_acquire)) >= REPEAT_GATE_WINDOW_MS) {
    last_ms_.store(now, std::memory_order_release);
    return true;
  }
  return false;
}

bool repeat_gate_locked(std::uint64_t key) {
  static RepeatGateLocked gate;
  return gate.allow(key);
}

bool repeat_gate_atomic(std::uint64_t key) {
  static RepeatGateAtomic gate;
  return gate.allow(key);
}

}  // namespace velta::util
