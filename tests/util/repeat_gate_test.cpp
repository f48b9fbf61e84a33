#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "util/clock.hpp"
#include "util/repeat_gate.hpp"

namespace velta::util {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStartMs = 1'700'000'000'000;

// Runs a case against both gate kinds, each with its own state and a fake clock.
void for_each_gate(const std::function<void(const char*, FakeWallClock&, const std::function<bool(std::uint64_t)>&)>& body) {
  {
    FakeWallClock clock;
    clock.set_unix_millis(kStartMs);
    RepeatGateLocked gate(&clock);
    body("locked", clock, [&](std::uint64_t k) { return gate.allow(k); });
  }
  {
    FakeWallClock clock;
    clock.set_unix_millis(kStartMs);
    RepeatGateAtomic gate(&clock);
    body("atomic", clock, [&](std::uint64_t k) { return gate.allow(k); });
  }
}

TEST(RepeatGate, WindowBoundary) {
  for_each_gate([](const char* kind, FakeWallClock& clock, const auto& allow) {
    EXPECT_TRUE(allow(7)) << kind << ": first call";
    clock.advance(299'999ms);
    EXPECT_FALSE(allow(7)) << kind << ": 299,999 ms later";
    clock.advance(1ms);
    EXPECT_TRUE(allow(7)) << kind << ": 300,000 ms after the last pass";
    EXPECT_FALSE(allow(7)) << kind << ": right after";
  });
}

TEST(RepeatGate, ChangedKeyPassesEveryTime) {
  for_each_gate([](const char* kind, FakeWallClock& clock, const auto& allow) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(allow(i % 2 == 0 ? 1 : 2)) << kind << " call " << i;
      clock.advance(1ms);
    }
  });
}

TEST(RepeatGate, SuppressedCallDoesNotExtendWindow) {
  for_each_gate([](const char* kind, FakeWallClock& clock, const auto& allow) {
    EXPECT_TRUE(allow(3)) << kind;
    clock.advance(200'000ms);
    EXPECT_FALSE(allow(3)) << kind;
    clock.advance(100'000ms);
    EXPECT_TRUE(allow(3)) << kind << ": 300,000 ms after the last pass";
  });
}

TEST(RepeatGate, ClockGoingBackwardsCountsAsNoTime) {
  for_each_gate([](const char* kind, FakeWallClock& clock, const auto& allow) {
    EXPECT_TRUE(allow(9)) << kind;
    clock.set_unix_millis(kStartMs - 1'000'000);
    EXPECT_FALSE(allow(9)) << kind;
  });
}

TEST(RepeatGate, ProcessWideGatesUseTheProcessClock) {
  FakeWallClock clock;
  clock.set_unix_millis(kStartMs);
  ScopedWallClock scoped(clock);
  EXPECT_TRUE(repeat_gate_locked(41));
  EXPECT_FALSE(repeat_gate_locked(41));
  EXPECT_TRUE(repeat_gate_atomic(41));
  EXPECT_FALSE(repeat_gate_atomic(41));
  clock.advance(300'000ms);
  EXPECT_TRUE(repeat_gate_locked(41));
  EXPECT_TRUE(repeat_gate_atomic(41));
}

TEST(Clock, ScopedReplacementRestores) {
  const MonotonicClock* system_mono = &monotonic_clock();
  const WallClock* system_wall = &wall_clock();
  {
    FakeMonotonicClock mono;
    FakeWallClock wall;
    ScopedMonotonicClock m(mono);
    ScopedWallClock w(wall);
    mono.advance(5s);
    EXPECT_EQ(monotonic_now().time_since_epoch(), 5s);
    wall.set_unix_millis(1'234'567);
    EXPECT_EQ(unix_millis(), 1'234'567u);
    EXPECT_EQ(unix_seconds(), 1'234u);
  }
  EXPECT_EQ(&monotonic_clock(), system_mono);
  EXPECT_EQ(&wall_clock(), system_wall);
  EXPECT_GT(unix_millis(), 1'600'000'000'000u);
}

TEST(Clock, BeforeEpochReadsZero) {
  EXPECT_EQ(unix_millis(WallClock::time_point(-5s)), 0u);
  EXPECT_EQ(unix_seconds(WallClock::time_point(-5s)), 0u);
  EXPECT_EQ(unix_millis(WallClock::time_point(1500ms)), 1500u);
}

}  // namespace
}  // namespace velta::util
