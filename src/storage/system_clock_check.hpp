#pragma once
// The pre-flight plausibility check of the system clock.
#include <cstdint>

#include "storage/host_probes.hpp"

namespace velta::storage {

inline constexpr std::uint64_t kClockCheckEarliest = 1'704'067'200;  // 2024-01-01T00:00:00Z
inline constexpr std::uint64_t kClockCheckLatest = 1'893'456'000;    // 2030-01-01T00:00:00Z

// "System Clock" from whole Unix seconds (0 before the epoch).
PreflightCheckResult system_clock_check(std::uint64_t unix_seconds);
// Over the wall clock (util::wall_now).
PreflightCheckResult check_system_clock();

}  // namespace velta::storage
