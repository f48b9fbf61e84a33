#pragma once
// When the finalized slot last moved. Every move of GLOBAL_FINALIZED_SLOT is recorded in the
// process's tracker, so a reader can tell how long finality has stood still (the health
// report calls a chain stalled past a limit).
#include <chrono>
#include <cstdint>
#include <mutex>

#include "util/clock.hpp"

namespace velta::vornic {

class FinalityProgress {
 public:
  using TimePoint = util::MonotonicClock::time_point;

  // Counts from `start` until the first slot is recorded.
  explicit FinalityProgress(TimePoint start) : moved_at_(start) {}

  // A reading of the finalized slot at `now`: a slot other than the last one recorded
  // restarts the count.
  void record(std::uint64_t slot, TimePoint now);

  struct Reading {
    std::uint64_t slot = 0;          // the last slot recorded (0: none)
    std::chrono::nanoseconds still;  // how long it has stood at the time asked
  };
  Reading read(TimePoint now) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t slot_ = 0;
  TimePoint moved_at_;
};

// The process's tracker; it counts from its first use, which start-up makes early.
FinalityProgress& finality_progress();

}  // namespace velta::vornic
