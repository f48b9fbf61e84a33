#pragma once
// Process-wide monotonic and wall clocks that tests can replace.
//
// Code reads time through monotonic_now() / wall_now() (or the clock objects). A test
// installs a FakeMonotonicClock or FakeWallClock with ScopedMonotonicClock /
// ScopedWallClock; the previous clock is restored when the scope ends. Replacing a clock
// is not synchronised with code that is reading it through a reference held across the
// switch: install fakes before starting the threads that use them.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velta::util {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
};

class WallClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  virtual time_point now() const = 0;
};

// The clocks in use: the system clocks unless a replacement is installed.
const MonotonicClock& monotonic_clock();
const WallClock& wall_clock();

inline MonotonicClock::time_point monotonic_now() { return monotonic_clock().now(); }
inline WallClock::time_point wall_now() { return wall_clock().now(); }

// Milliseconds / whole seconds since the Unix epoch; 0 for a time before the epoch.
std::uint64_t unix_millis(WallClock::time_point t);
std::uint64_t unix_seconds(WallClock::time_point t);
inline std::uint64_t unix_millis() { return unix_millis(wall_now()); }
inline std::uint64_t unix_seconds() { return unix_seconds(wall_now()); }

// Clock that moves only when told to. Safe to read and move from several threads.
class FakeMonotonicClock final : public MonotonicClock {
 public:
  FakeMonotonicClock() = default;
  explicit FakeMonotonicClock(time_point start) : ticks_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point(time_point::duration(ticks_.load())); }
  void set(time_point t) { ticks_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) {
    ticks_.fetch_add(std::chrono::duration_cast<time_point::duration>(d).count());
  }

 private:
  std::atomic<time_point::rep> ticks_{0};
};

class FakeWallClock final : public WallClock {
 public:
  FakeWallClock() = default;
  explicit FakeWallClock(time_point start) : ticks_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point(time_point::duration(ticks_.load())); }
  void set(time_point t) { ticks_.store(t.time_since_epoch().count()); }
  void set_unix_millis(std::int64_t ms) { set(time_point(std::chrono::milliseconds(ms))); }
  void advance(std::chrono::nanoseconds d) {
    ticks_.fetch_add(std::chrono::duration_cast<time_point::duration>(d).count());
  }

 private:
  std::atomic<time_point::rep> ticks_{0};
};

// Installs `clock` as the process-wide clock for the lifetime of the guard.
class ScopedMonotonicClock {
 public:
  explicit ScopedMonotonicClock(const MonotonicClock& clock);
  ~ScopedMonotonicClock();
  ScopedMonotonicClock(const ScopedMonotonicClock&) = delete;
  ScopedMonotonicClock& operator=(const ScopedMonotonicClock&) = delete;

 private:
  const MonotonicClock* previous_;
};

class ScopedWallClock {
 public:
  explicit ScopedWallClock(const WallClock& clock);
  ~ScopedWallClock();
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

 private:
  const WallClock* previous_;
};

}  // namespace velta::util
