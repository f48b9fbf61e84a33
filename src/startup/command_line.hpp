#pragma once
// The node's command line: --config <path>, --mine-on-boot, --enable-staking, --node-type <role>,
// each also taken from an environment variable (CONFIG, MINE_ON_BOOT, ENABLE_STAKING, NODE_TYPE)
// when absent from the command line, plus --help and --version.
//
// The two switches are set by naming them; an explicit value must be exactly "true" or "false",
// on the command line and in the environment alike (so "1" or "on" is a usage error).

#include <optional>
#include <string>
#include <variant>

namespace velta::startup {

struct CliOpts {
  std::optional<std::string> config;
  bool mine_on_boot = false;
  bool enable_staking = false;
  std::optional<std::string> node_type;
};

// The process ends without starting: help or version (status 0, text for standard output) or a
// usage error (status 2, text for standard error).
struct CliExit {
  int status;
  std::string text;
  bool to_stderr;
};

inline constexpr int kUsageErrorStatus = 2;

std::variant<CliOpts, CliExit> parse_command_line(int argc, const char* const* argv);

}  // namespace velta::startup
