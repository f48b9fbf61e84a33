#include "storage/system_clock_check.hpp"

#include <fmt/format.h>

#include "util/clock.hpp"

namespace velta::storage {

PreflightCheckResult system_clock_check(std::uint64_t t) {
  PreflightCheckResult r;
  r.name = "System Clock";
  if (t < kClockCheckEarliest) {
    r.message = "System clock appears to be set before 2024";
    r.recommendation = "Synchronize system clock with NTP";
    r.passed = false;
    r.severity = CheckSeverity::FATAL;
  } else if (t > kClockCheckLatest) {
    r.message = "System clock appears to be set after 2030";
    r.recommendation = "Verify system clock with NTP";
    r.passed = false;
    r.severity = CheckSeverity::CRIT;
  } else {
    r.message = fmt::format("System clock OK (unix timestamp: {})", t);
    r.passed = true;
    r.severity = CheckSeverity::INFO;
  }
  return r;
}

PreflightCheckResult check_system_clock() { return system_clock_check(util::unix_seconds()); }

}  // namespace velta::storage
