#pragma once
// The node configuration record: one JSON object of 40 keys with its nested records.
// Member order below is the order of the written file and of the positional (array) form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velta::node {

struct BootstrapNode {
  std::string ip;
  std::uint16_t quic = 0;
  std::uint16_t udp = 0;
  std::optional<std::uint16_t> http;

  bool operator==(const BootstrapNode&) const = default;
};

struct BootstrapValidator {
  std::string pubkey;
  std::uint64_t stake = 0;
  std::optional<std::string> endpoint;

  bool operator==(const BootstrapValidator&) const = default;
};

struct KnownValidator {
  std::string id;
  std::uint64_t stake = 0;
  std::optional<std::string> endpoint;
  std::optional<std::string> description;

  bool operator==(const KnownValidator&) const = default;
};

struct ValidatorDiscoveryConfig {
  std::string method;
  std::uint64_t min_stake_threshold = 0;
  bool allow_dynamic_validators = false;
  std::vector<KnownValidator> bootstrap_validators;

  bool operator==(const ValidatorDiscoveryConfig&) const = default;
};

struct GossipConfig {
  std::uint64_t max_gossip_message_size = 0;

  bool operator==(const GossipConfig&) const = default;
};

struct NetworkConfig {
  std::uint64_t query_timeout_secs = 0;
  std::uint32_t max_retries = 0;

  bool operator==(const NetworkConfig&) const = default;
};

// In-memory form. The file form also accepts a legacy single `server` key, folded into
// `servers` on reading and never written.
struct StunConfig {
  bool enabled = true;
  std::vector<std::string> servers;
  std::uint64_t query_timeout_secs = 10;
  std::uint32_t max_retries = 3;

  bool operator==(const StunConfig&) const = default;
};

struct MempoolConfig {
  std::optional<std::uint64_t> max_size;
  std::optional<std::int64_t> ttl_secs;  // signed: a negative value is kept as is
  std::optional<std::uint64_t> per_account_limit;

  bool operator==(const MempoolConfig&) const = default;
};

struct IdentityConfig {
  std::optional<std::string> keypair_path;

  bool operator==(const IdentityConfig&) const = default;
};

struct NodeConfig {
  std::uint16_t http_port = 0;
  std::optional<std::string> node_id;
  std::optional<std::string> node_ip;
  std::uint16_t port = 0;      // QUIC
  std::uint16_t udp_port = 0;  // UDP gossip
  bool strict_ports = true;
  bool use_quic = false;
  bool use_udp = false;
  std::vector<BootstrapNode> bootstrap_nodes;
  std::vector<BootstrapNode> local_peers;
  std::optional<std::vector<BootstrapValidator>> bootstrap_validators;
  std::optional<ValidatorDiscoveryConfig> validator_discovery;
  std::uint64_t max_peers = 0;
  GossipConfig gossip;
  NetworkConfig network;
  StunConfig stun;
  bool is_validator = false;
  bool disable_consensus = false;
  std::optional<std::uint16_t> equivocation_penalty_bps;
  std::optional<std::uint64_t> fee_target_cu;
  std::optional<std::uint64_t> fee_elasticity_multiplier;
  std::optional<std::uint32_t> fee_max_change_bps;
  std::optional<std::uint64_t> fee_initial_base_per_cu;
  std::optional<MempoolConfig> mempool;
  std::optional<std::string> data_dir;
  std::optional<std::string> database_path;
  std::optional<std::string> ledger_path;
  std::optional<std::string> snapshot_path;
  std::optional<std::string> backup_path;
  std::optional<std::string> checkpoint_path;
  std::optional<IdentityConfig> identity;
  std::optional<IdentityConfig> vote_authority;
  std::optional<IdentityConfig> stake_authority;
  std::optional<IdentityConfig> withdraw_authority;
  std::optional<IdentityConfig> fee_payer;
  std::optional<std::uint64_t> ledger_keep_blocks;
  std::optional<bool> archival_mode;
  std::optional<std::string> node_role;  // any text; see normalize_node_role
  std::optional<std::string> public_endpoint;
  std::vector<std::string> bootstrap_dns;

  bool operator==(const NodeConfig&) const = default;
};

}  // namespace velta::node
