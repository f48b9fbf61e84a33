#pragma once
// Host limit probes: the open-file limit (`sh -c "ulimit -n"`) and the free and total space
// of the disk that holds a path (`df --output=avail,size -BM <path>`). Each runs its tool
// with a fixed argument list (no shell for df), waits for it and reads at most 64 KiB of its
// standard output; the exit status is not examined. Both block: run them on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velta::storage {

enum class CheckSeverity : std::uint8_t { INFO, WARN, CRIT, FATAL };
std::string_view check_severity_name(CheckSeverity severity);

struct PreflightCheckResult {
  std::string name;
  std::string message;
  std::optional<std::string> recommendation;
  bool passed = true;
  CheckSeverity severity = CheckSeverity::INFO;
};

// The "File Descriptors" check from the probe's output; nullopt: the probe could not run.
PreflightCheckResult fd_limit_check(const std::optional<std::string>& ulimit_output);
// Runs the probe; never fails (a low or unreadable limit only warns).
PreflightCheckResult check_fd_limit();

struct DiskSpace {
  std::uint64_t avail_mb = 0;
  std::uint64_t total_mb = 0;
};

// The second line of df's output: "avail size" in MiB with a trailing "M". Errors:
// "Unexpected df output format"; "Could not parse df avail: {}"; "Could not parse df size: {}".
Result<DiskSpace> parse_df_output(std::string_view output);
// Runs df on `path`. Error: "Failed to run df: {}", else those of parse_df_output.
Result<DiskSpace> df_space_mb(const std::string& path);

}  // namespace velta::storage
