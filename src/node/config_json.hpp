#pragma once
// JSON forms of the node configuration record.
//
// Reading is strict: the object form (keys compared byte for byte, unknown keys skipped
// with their values, a repeated key refused, the first missing required key named after
// the closing brace) or the positional array form (values in declaration order; only
// trailing members with a default may be left off; members that are optional without a
// default must be given, null allowed). Integers are taken only as JSON integers within
// their width. The STUN table is read in its file form, which also takes the legacy
// `server` key, and normalised. At most 127 arrays and objects may be open at once,
// skipped values included.
//
// Writing: every key present in declaration order, nothing written as null, the STUN table
// in its four-key form (the legacy `server` key is never written).
//   write_node_config_pretty  two-space indented text, one member or element per line,
//                             no line feed after the final brace.
//   node_config_to_value      a generic JSON value whose objects keep their keys sorted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "node/config.hpp"
#include "util/bytes.hpp"

namespace velta::node {

// The whole text must be one configuration record with only white space around it. On
// error no record is produced; the error carries the line and column where reading stopped.
json::JResult<NodeConfig> read_node_config_json(std::string_view text);
json::JResult<NodeConfig> read_node_config_json(ByteView bytes);

// The STUN table in its file form at the reader's position, normalised: `enabled` true
// unless given false; `server`, trimmed, appended to `servers` when non-empty and not
// already there.
json::JResult<StunConfig> read_stun_config(json::Reader& reader);

// Sub-record readers from an already parsed value (the value found under the key). Same
// rules as the text reader, errors without a position; an array with more elements than
// the record has members fails with "invalid length {}, expected fewer elements in array".
// The readers of keys that accept null give nothing for null.
json::JResult<std::optional<std::vector<BootstrapValidator>>> bootstrap_validators_from_value(
    const nlohmann::json& value);
json::JResult<std::optional<ValidatorDiscoveryConfig>> validator_discovery_from_value(const nlohmann::json& value);
json::JResult<GossipConfig> gossip_config_from_value(const nlohmann::json& value);
json::JResult<NetworkConfig> network_config_from_value(const nlohmann::json& value);
json::JResult<StunConfig> stun_config_from_value(const nlohmann::json& value);
json::JResult<std::optional<MempoolConfig>> mempool_config_from_value(const nlohmann::json& value);
json::JResult<std::optional<IdentityConfig>> identity_config_from_value(const nlohmann::json& value);

// Lenient `bootstrap_dns`: the string elements of an array in order, others skipped;
// nothing when the value is not an array.
std::optional<std::vector<std::string>> bootstrap_dns_from_value(const nlohmann::json& value);

// The keys of a configuration file's object that the readers do not take, as paths in the
// value's key order: "datadir", "identity.keypair_pat", "bootstrap_nodes[1].gosip". Nested
// tables and lists of tables are looked into; other forms are not. `key_by_key` adds the
// aliases that only the lenient reading takes ("gossip_port", a peer's "gossip").
std::vector<std::string> unknown_node_config_keys(const nlohmann::json& value, bool key_by_key);

std::string write_node_config_pretty(const NodeConfig& config);
nlohmann::json node_config_to_value(const NodeConfig& config);

// Lenient reading of a peer list from an already parsed value; never fails. Per element:
// `ip` when a string, else "127.0.0.1"; `quic` when an integer in 0..65535, else 9001;
// `udp` from "gossip", else "udp", under the same rule, else 8001; `http` under the same
// rule, else nothing. A port number above 65535 counts as not given.
std::vector<BootstrapNode> bootstrap_nodes_from_value(const std::vector<nlohmann::json>& values);

}  // namespace velta::node
