#pragma once
// Unsafe-override gate. Environment switches that turn off safety checks of consensus,
// sync, networking and the API are collected here; a validator with any of them refuses
// to start, a non-validator starts with a warning.
//
// The validator test looks at every source of the node's role: util::node_type() and
// the validator key variables, and, once they are known, the --node-type option and the
// loaded configuration (node_role, else is_validator). A validator named by any of them
// counts. Start-up runs the gate right after logging is set up (environment alone)
// and again after the configuration is loaded (all sources).

#include <optional>
#include <string>
#include <vector>

#include "node/config.hpp"
#include "util/result.hpp"

namespace velta::node {

struct UnsafeOverride {
  std::string name;
  std::string description;
  std::string value;  // as found in the environment

  bool operator==(const UnsafeOverride&) const = default;
};

// Sources of the role besides the environment; each may be unknown yet.
struct RoleSources {
  std::optional<std::string> node_type_option;  // --node-type
  const NodeConfig* config = nullptr;           // the loaded configuration
};

// The active overrides in table order; reads the environment on every call.
std::vector<UnsafeOverride> unsafe_override_table();

// The validator test over the environment and the given role sources.
bool is_validator_node(const RoleSources& sources = {});

// Outcome of the gate: the refusal text (validators only) and the warnings to log.
struct GateOutcome {
  std::optional<std::string> refusal;
  std::vector<std::string> warnings;
};
GateOutcome evaluate_production_profile(const RoleSources& sources = {});

// Logs the warnings and returns ok, or the refusal text that start-up prints to standard
// error (followed by a line break) before ending with status 1.
Status enforce_production_profile(const RoleSources& sources = {});

// The one-line outcome (info level).
std::string unsafe_override_report_line(const RoleSources& sources = {});
void report_unsafe_overrides(const RoleSources& sources = {});

}  // namespace velta::node
