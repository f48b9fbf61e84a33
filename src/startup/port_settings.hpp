#pragma once
// The start-up steps that settle the node's ports and address before anything binds: the
// environment overrides of the configuration, the chain parameters with the consensus
// configuration fingerprint, the choice of node_ip, and the late port overrides and export.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::startup {

// Reads one environment variable (util::env_text in the node; tests hand in a table).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// STRICT_PORTS, then the early HTTP_PORT / QUIC_PORT / UDP_PORT / NODE_IP / PUBLIC_ENDPOINT
// overrides, each logged when it changes the configured value.
void apply_early_port_overrides(node::NodeConfig& config, const EnvLookup& env);

// The chain parameters of the "[CONFIG]" line and the fingerprint, in that order.
struct ChainParameters {
  std::string chain_id;
  std::uint16_t protocol_version = 0;
  std::uint64_t genesis_time_unix = 0;
  std::uint64_t ticks_per_slot = 0;
  std::uint64_t target_slot_ms = 0;
  std::uint64_t tick_ms = 0;
  std::uint64_t slots_per_epoch = 0;
  std::uint64_t min_validator_stake = 0;
};
// CHAIN_ID (else "devnet"), the genesis time (else now), the slot length and the minimum stake.
ChainParameters current_chain_parameters(const EnvLookup& env);
// The eight "name=value" lines joined by line breaks (no final break).
std::string fingerprint_text(const ChainParameters& params);
// "{data dir}/config_fingerprint.txt".
std::string fingerprint_path(const node::NodeConfig& config);

// Compares the file's trimmed text with `text`: a non-empty different one logs the change with
// both texts. Then writes `text` and a line break (creating the directory). Write errors are
// ignored. True when the change was logged.
bool check_and_write_fingerprint(const std::string& path, const std::string& text);

// Public-address discovery: an address text or an error.
using AddressDiscovery = std::function<runtime::Task<Result<std::string>>()>;
// The node's public-address discovery (network::determine_public_address over the process
// environment, CONFIG_CACHE and the system's network) without a configuration path; it always
// yields an address.
runtime::Task<Result<std::string>> determine_public_address();

// Settles node_ip: DISABLE_STUN keeps a configured address or takes 127.0.0.1; a configured
// address other than 0.0.0.0 and 127.0.0.1 is kept; otherwise discovery is awaited for at
// most 5 s, falling back to the configured address or 127.0.0.1.
runtime::Task<void> settle_node_ip(node::NodeConfig& config, const EnvLookup& env, AddressDiscovery discover);

// The allocated ports written into the configuration, then the late HTTP_PORT / QUIC_PORT /
// UDP_PORT overrides, each logged when it changes the allocated port.
struct PortTriple {
  std::uint16_t http = 0;
  std::uint16_t quic = 0;
  std::uint16_t udp = 0;
};
void apply_allocated_ports(node::NodeConfig& config, PortTriple allocated, const EnvLookup& env);

// HTTP_PORT, QUIC_PORT and UDP_PORT set to the configuration's final ports.
void export_ports(const node::NodeConfig& config);

// Whether the router is asked to map the ports: not when FAST_TEST is present or
// DISABLE_NAT_MAPPING (else VELTA_DISABLE_NAT_MAPPING) is exactly "1" "on" "ON" "yes" "YES"
// "true" "TRUE" (disabled by the environment), nor when a public endpoint is configured or in
// PUBLIC_ENDPOINT (non-blank). The lease is NAT_MAPPING_LEASE_SECS, else
// VELTA_NAT_MAPPING_LEASE_SECS, as an unsigned 32-bit number; 3600 otherwise.
struct RouterMappingPlan {
  bool disabled_by_environment = false;
  bool attempt = false;
  std::uint32_t lease_secs = 3600;
};
RouterMappingPlan router_mapping_plan(const node::NodeConfig& config, const EnvLookup& env);

// The role variables start-up exports: with NODE_TYPE unset, NODE_TYPE from node_role (and
// ARCHIVAL_NODE=1 for "archive"), else "validator" or "fullnode" by is_validator. Nothing when
// the operator set NODE_TYPE.
using EnvExports = std::vector<std::pair<std::string, std::string>>;
EnvExports node_role_exports(const node::NodeConfig& config, const EnvLookup& env);
// OLDEST_BLOCK_INDEX from ledger_keep_blocks unless the node keeps everything (archival_mode
// or the "archive" role).
EnvExports block_retention_exports(const node::NodeConfig& config);

}  // namespace velta::startup
