#pragma once
// JSON forms of the node configuration record.
//
// Writing: every key present in declaration order, nothing written as null, the STUN table
// in its four-key form (the legacy `server` key is never written).
//   write_node_config_pretty  two-space indented text, one member or element per line,
//                             no line feed after the final brace.
//   node_config_to_value      a generic JSON value whose objects keep their keys sorted.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/config.hpp"

namespace velta::node {

std::string write_node_config_pretty(const NodeConfig& config);
nlohmann::json node_config_to_value(const NodeConfig& config);

// Lenient reading of a peer list from an already parsed value; never fails. Per element:
// `ip` when a string, else "127.0.0.1"; `quic` when an integer in 0..65535, else 9001;
// `udp` from "gossip", else "udp", under the same rule, else 8001; `http` under the same
// rule, else nothing. A port number above 65535 counts as not given.
std::vector<BootstrapNode> bootstrap_nodes_from_value(const std::vector<nlohmann::json>& values);

}  // namespace velta::node
