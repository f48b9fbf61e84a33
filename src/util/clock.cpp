#include "util/clock.hpp"

namespace velta::util {
namespace {

class SystemMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

class SystemWallClock final : public WallClock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
};

const SystemMonotonicClock g_system_monotonic;
const SystemWallClock g_system_wall;
std::atomic<const MonotonicClock*> g_monotonic{&g_system_monotonic};
std::atomic<const WallClock*> g_wall{&g_system_wall};

}  // namespace

const MonotonicClock& monotonic_clock() { return *g_monotonic.load(std::memory_order_acquire); }
const WallClock& wall_clock() { return *g_wall.load(std::memory_order_acquire); }

std::uint64_t unix_millis(WallClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds(WallClock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

ScopedMonotonicClock::ScopedMonotonicClock(const MonotonicClock& clock)
    : previous_(g_monotonic.exchange(&clock, std::memory_order_acq_rel)) {}
ScopedMonotonicClock::~ScopedMonotonicClock() { g_monotonic.store(previous_, std::memory_order_release); }

ScopedWallClock::ScopedWallClock(const WallClock& clock) : previous_(g_wall.exchange(&clock, std::memory_order_acq_rel)) {}
ScopedWallClock::~ScopedWallClock() { g_wall.store(previous_, std::memory_order_release); }

}  // namespace velta::util
