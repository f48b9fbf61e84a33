#include "storage/system_clock_check.hpp"

#include <gtest/gtest.h>

#include "util/clock.hpp"

namespace velta::storage {
namespace {

TEST(SystemClockCheck, BoundsBelongToThePassingRange) {
  struct Case {
    std::int64_t unix_seconds;
    bool passed;
    CheckSeverity severity;
    const char* message;
    const char* remedy;
  };
  const Case cases[] = {
      {1'704'067'199, false, CheckSeverity::FATAL, "System clock appears to be set before 2024",
       "Synchronize system clock with NTP"},
      {1'704'067'200, true, CheckSeverity::INFO, "System clock OK (unix timestamp: 1704067200)", nullptr},
      {1'893'456'000, true, CheckSeverity::INFO, "System clock OK (unix timestamp: 1893456000)", nullptr},
      {1'893'456'001, false, CheckSeverity::CRIT, "System clock appears to be set after 2030",
       "Verify system clock with NTP"},
      {-86'400, false, CheckSeverity::FATAL, "System clock appears to be set before 2024",
       "Synchronize system clock with NTP"},
  };
  for (const Case& c : cases) {
    util::FakeWallClock clock;
    clock.set_unix_millis(c.unix_seconds * 1000);
    util::ScopedWallClock scoped(clock);
    const PreflightCheckResult r = check_system_clock();
    EXPECT_EQ(r.name, "System Clock");
    EXPECT_EQ(r.passed, c.passed) << c.unix_seconds;
    EXPECT_EQ(r.severity, c.severity) << c.unix_seconds;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.recommendation, c.remedy ? std::optional<std::string>(c.remedy) : std::nullopt);
  }
}

}  // namespace
}  // namespace velta::storage
