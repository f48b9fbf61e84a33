#pragma once
// Node roles and the checks every loaded configuration goes through before it is used:
// role normalisation (a non-voting role never takes part in consensus) and validation
// (ports, node id, private bootstrap addresses, peer limit, network time-out).

#include <string>
#include <string_view>
#include <vector>

#include "node/config.hpp"
#include "util/result.hpp"

namespace velta::node {

// The text trimmed of white space, ASCII letters lowered; "fullnode" when nothing is left.
std::string normalize_node_type(std::string_view node_type);

// True for the non-voting roles "rpc", "archive", "observer", "rpc_validator_observer"
// (after normalize_node_type).
bool is_observer_node_type(std::string_view node_type);

// True when the text normalises to exactly "validator".
bool is_validator_node_type(std::string_view node_type);

// normalize_node_type(node_role) when present; otherwise "validator" when is_validator,
// else "fullnode".
std::string effective_node_role(const NodeConfig& config);

// The role the operator asked for, read fresh on every call: the role every reader of
// NODE_TYPE sees (util::node_type, a blank value included) normalised, else
// effective_node_role of `config`.
std::string resolve_node_type(const NodeConfig& config);

// Forces disable_consensus on for a non-voting role. Logs and returns the warnings;
// node_role itself is left as written.
std::vector<std::string> normalize_node_role(NodeConfig& config);

// The first error ends the check with its text. Warnings are logged and, when `warnings`
// is given, appended to it. Reads VELTA_ALLOW_PRIVATE_BOOTSTRAP on every call that gets
// to the bootstrap check.
Status validate_node_config(const NodeConfig& config, std::vector<std::string>* warnings = nullptr);

// Refuses a path setting given as the empty text (it would resolve against the filesystem
// root): the six storage paths and the `keypair_path` of the five key tables. The error names
// the setting.
Status check_path_settings(const NodeConfig& config);

// True when `ip` (leading '[' and trailing ']' stripped) is an IPv4 or IPv6 literal in a
// private, loopback, link-local, unspecified or broadcast range. Host names are false.
bool is_private_bootstrap_ip(std::string_view ip);

}  // namespace velta::node
