#include "node/config_checks.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "node/text.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "node/log_target.hpp"

namespace velta::node {
namespace {

constexpr std::uint16_t kMinPort = 1024;
constexpr std::uint64_t kMaxPeersWarn = 100000;
constexpr std::uint64_t kMinQueryTimeout = 1;
constexpr std::uint64_t kMaxQueryTimeout = 300;

constexpr std::array<std::string_view, 4> kObserverRoles = {"rpc", "archive", "observer", "rpc_validator_observer"};

bool ipv4_private(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 10 || a[0] == 127) return true;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
  if (a[0] == 192 && a[1] == 168) return true;
  if (a[0] == 169 && a[1] == 254) return true;
  bool all_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  bool all_ones = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
  return all_zero || all_ones;
}

bool ipv6_private(const std::array<std::uint8_t, 16>& a) {
  bool head_zero = true;
  for (int i = 0; i < 15; ++i) head_zero = head_zero && a[i] == 0;
  if (head_zero && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                     // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;     // fe80::/10
  return false;
}

}  // namespace

std::string normalize_node_type(std::string_view node_type) {
  std::string role = ascii_lower(util::trim_white_space(node_type));
  return role.empty() ? std::string("fullnode") : role;
}

bool is_validator_node_type(std::string_view node_type) { return normalize_node_type(node_type) == "validator"; }

bool is_observer_node_type(std::string_view node_type) {
  std::string role = normalize_node_type(node_type);
  for (std::string_view r : kObserverRoles) {
    if (role == r) return true;
  }
  return false;
}

std::string effective_node_role(const NodeConfig& config) {
  if (config.node_role) return normalize_node_type(*config.node_role);
  return config.is_validator ? "validator" : "fullnode";
}

std::string resolve_node_type(const NodeConfig& config) {
  if (const auto role = util::node_type()) return normalize_node_type(*role);
  return effective_node_role(config);
}

std::vector<std::string> normalize_node_role(NodeConfig& config) {
  std::vector<std::string> warnings;
  std::string role = effective_node_role(config);
  if (is_observer_node_type(role) && !config.disable_consensus) {
    warnings.push_back(fmt::format("[CONFIG] node_role={} is non-voting; forcing disable_consensus=true", role));
    config.disable_consensus = true;
  }
  if (config.disable_consensus && config.is_validator && role != "rpc_validator_observer") {
    warnings.emplace_back("[CONFIG] disable_consensus=true with is_validator=true; runtime will not vote or produce blocks");
  }
  for (const auto& w : warnings) VLOG_WARN(kLogTarget, "{}", w);
  return warnings;
}

bool is_private_bootstrap_ip(std::string_view ip) {
  while (!ip.empty() && ip.front() == '[') ip.remove_prefix(1);
  while (!ip.empty() && ip.back() == ']') ip.remove_suffix(1);
  std::string text(ip);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return ipv4_private(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return ipv6_private(v6);
  return false;
}

Status check_path_settings(const NodeConfig& config) {
  const std::pair<std::string_view, const std::optional<std::string>*> paths[] = {
      {"data_dir", &config.data_dir},           {"database_path", &config.database_path},
      {"ledger_path", &config.ledger_path},     {"snapshot_path", &config.snapshot_path},
      {"backup_path", &config.backup_path},     {"checkpoint_path", &config.checkpoint_path},
  };
  const std::pair<std::string_view, const std::optional<IdentityConfig>*> key_tables[] = {
      {"identity", &config.identity},
      {"vote_authority", &config.vote_authority},
      {"stake_authority", &config.stake_authority},
      {"withdraw_authority", &config.withdraw_authority},
      {"fee_payer", &config.fee_payer},
  };
  auto refuse = [](std::string_view setting) -> Status {
    return Err(fmt::format("Configuration setting `{}` is an empty path: name a folder or file, or leave the key "
                           "out for its default",
                           setting));
  };
  for (const auto& [name, value] : paths) {
    if (*value && (*value)->empty()) return refuse(name);
  }
  for (const auto& [name, table] : key_tables) {
    if (*table && (*table)->keypair_path && (*table)->keypair_path->empty()) {
      return refuse(fmt::format("{}.keypair_path", name));
    }
  }
  return {};
}

Status validate_node_config(const NodeConfig& config, std::vector<std::string>* warnings) {
  auto warn = [&](std::string text) {
    VLOG_WARN(kLogTarget, "{}", text);
    if (warnings) warnings->push_back(std::move(text));
  };

  if (config.http_port < kMinPort) return Err(fmt::format("HTTP port {} out of range [1024..65535]", config.http_port));
  if (config.port < kMinPort) return Err(fmt::format("QUIC port {} out of range [1024..65535]", config.port));
  if (config.udp_port < kMinPort) return Err(fmt::format("UDP port {} out of range [1024..65535]", config.udp_port));
  if (config.http_port == config.port || config.http_port == config.udp_port || config.port == config.udp_port) {
    return Err(fmt::format("Port conflict: HTTP={} QUIC={} UDP={} must be distinct", config.http_port, config.port,
                           config.udp_port));
  }
  if (!config.node_id || config.node_id->empty()) {
    return Err("node_id missing — persistent keypair failed to load?");
  }
  if (config.is_validator && config.bootstrap_nodes.empty() && !config.validator_discovery) {
    warn("No bootstrap seeds or discovery configured — this node will start in isolated mode");
  }
  if (!util::env_truthy_exact("VELTA_ALLOW_PRIVATE_BOOTSTRAP")) {
    for (const auto& node : config.bootstrap_nodes) {
      if (is_private_bootstrap_ip(node.ip)) {
        return Err(fmt::format(
            "bootstrap_nodes entry ip='{}' (quic={}) is private/loopback/link-local. Use a public IP/hostname or set "
            "VELTA_ALLOW_PRIVATE_BOOTSTRAP=1 for local dev.",
            node.ip, node.quic));
      }
    }
  }
  if (config.node_ip && *config.node_ip == "0.0.0.0") {
    warn("node_ip is 0.0.0.0 — peers cannot dial this; use actual LAN IP or omit");
  }
  if (config.max_peers == 0) return Err("max_peers must be > 0");
  if (config.max_peers > kMaxPeersWarn) {
    warn(fmt::format("max_peers={} is very high — may exhaust resources", config.max_peers));
  }
  std::uint64_t timeout = config.network.query_timeout_secs;
  if (timeout < kMinQueryTimeout || timeout > kMaxQueryTimeout) {
    return Err(fmt::format("network.query_timeout_secs={} out of range [1..300]", timeout));
  }
  return {};
}

}  // namespace velta::node
