#pragma once
// Command-line options of velta-node. Four long options, each with an environment
// fallback that is consulted only when the option is absent from the command line:
//
//   --config PATH       CONFIG          path of the JSON configuration file
//   --mine-on-boot      MINE_ON_BOOT    switch; the variable must be exactly "true" or "false"
//   --enable-staking    ENABLE_STAKING  switch; same rule
//   --node-type ROLE    NODE_TYPE       any text
//
// plus --help and --version, each described in one line of the help. An empty CONFIG or
// NODE_TYPE counts as unset; an empty --config is a usage error.

#include <optional>
#include <string>

#include "util/result.hpp"

namespace velta::node {

// The executable's name, as the help shows it.
inline constexpr const char* kExecutableName = "velta-node";
// The name the version option prints with the version.
inline constexpr const char* kProgramName = "velta-blockchain";
inline constexpr const char* kProgramVersion = "0.1.0";

struct CliOpts {
  std::optional<std::string> config;
  bool mine_on_boot = false;
  bool enable_staking = false;
  std::optional<std::string> node_type;

  bool operator==(const CliOpts&) const = default;
};

// What to print and the exit status when parsing ends the process instead of returning
// options: help and version (stdout, status 0) or a usage error (stderr, status 2).
struct CliExit {
  int exit_code = 0;
  bool to_stderr = false;
  std::string text;
};

// Pure apart from reading the four environment variables; prints nothing.
Result<CliOpts, CliExit> parse_command_line(int argc, const char* const* argv);

}  // namespace velta::node
