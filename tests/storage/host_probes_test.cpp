#include "storage/host_probes.hpp"

#include <gtest/gtest.h>

namespace velta::storage {
namespace {

TEST(HostProbes, DfOutput) {
  const struct {
    const char* output;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> space;
    const char* error;
  } cases[] = {
      {" Avail  1M-blocks\n  12345M    67890M\n", std::pair{12345, 67890}, nullptr},
      {"Avail 1M-blocks\r\n\t12345M\t67890M\r\n", std::pair{12345, 67890}, nullptr},
      {" Avail  1M-blocks\n", std::nullopt, "Unexpected df output format"},
      {"", std::nullopt, "Unexpected df output format"},
      {"h\n 777M\n", std::pair{777, 0}, nullptr},
      {"h\n 12G 20G\n", std::nullopt, "Could not parse df avail: 12G"},
      {"h\n 12M 20X\n", std::nullopt, "Could not parse df size: 20X"},
  };
  for (const auto& c : cases) {
    auto r = parse_df_output(c.output);
    if (c.space) {
      ASSERT_TRUE(r) << c.output << ": " << r.error();
      EXPECT_EQ(r->avail_mb, c.space->first) << c.output;
      EXPECT_EQ(r->total_mb, c.space->second) << c.output;
    } else {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error(), c.error) << c.output;
    }
  }
}

TEST(HostProbes, FdLimit) {
  const struct {
    std::optional<std::string> output;
    CheckSeverity severity;
    const char* message;
    bool recommends;
  } cases[] = {
      {"65535\n", CheckSeverity::WARN, "FD limit is 65535 (recommended: 65536+)", true},
      {"65536\n", CheckSeverity::INFO, "FD limit: 65536", false},
      {"unlimited\n", CheckSeverity::WARN, "Could not parse FD limit: unlimited", false},
      {std::nullopt, CheckSeverity::WARN, "Could not check FD limits", false},
  };
  for (const auto& c : cases) {
    const PreflightCheckResult r = fd_limit_check(c.output);
    EXPECT_EQ(r.name, "File Descriptors");
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.severity, c.severity) << r.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.recommendation.has_value(), c.recommends) << r.message;
  }
  EXPECT_EQ(check_severity_name(CheckSeverity::CRIT), "CRIT");
}

TEST(HostProbes, RealToolsAnswer) {
  auto space = df_space_mb("/");
  ASSERT_TRUE(space) << space.error();
  EXPECT_GT(space->total_mb, 0u);
  EXPECT_EQ(check_fd_limit().name, "File Descriptors");
}

}  // namespace
}  // namespace velta::storage
