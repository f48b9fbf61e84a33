#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "node/config_json.hpp"

namespace velta::node {
namespace {

template <class J, class T>
J opt(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J>
J strings(const std::vector<std::string>& list) {
  J out = J::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

template <class J>
J peer(const BootstrapNode& n) {
  J o = J::object();
  o["ip"] = n.ip;
  o["quic"] = n.quic;
  o["udp"] = n.udp;
  o["http"] = opt<J>(n.http);
  return o;
}

template <class J>
J peers(const std::vector<BootstrapNode>& list) {
  J out = J::array();
  for (const auto& n : list) out.push_back(peer<J>(n));
  return out;
}

template <class J>
J bootstrap_validators(const std::vector<BootstrapValidator>& list) {
  J out = J::array();
  for (const auto& v : list) {
    J o = J::object();
    o["pubkey"] = v.pubkey;
    o["stake"] = v.stake;
    o["endpoint"] = opt<J>(v.endpoint);
    out.push_back(std::move(o));
  }
  return out;
}

template <class J>
J discovery(const ValidatorDiscoveryConfig& d) {
  J o = J::object();
  o["method"] = d.method;
  o["min_stake_threshold"] = d.min_stake_threshold;
  o["allow_dynamic_validators"] = d.allow_dynamic_validators;
  J list = J::array();
  for (const auto& v : d.bootstrap_validators) {
    J e = J::object();
    e["id"] = v.id;
    e["stake"] = v.stake;
    e["endpoint"] = opt<J>(v.endpoint);
    e["description"] = opt<J>(v.description);
    list.push_back(std::move(e));
  }
  o["bootstrap_validators"] = std::move(list);
  return o;
}

template <class J>
J mempool(const MempoolConfig& m) {
  J o = J::object();
  o["max_size"] = opt<J>(m.max_size);
  o["ttl_secs"] = opt<J>(m.ttl_secs);
  o["per_account_limit"] = opt<J>(m.per_account_limit);
  return o;
}

template <class J>
J identity(const std::optional<IdentityConfig>& id) {
  if (!id) return J(nullptr);
  J o = J::object();
  o["keypair_path"] = opt<J>(id->keypair_path);
  return o;
}

// Visits the members in declaration order; an ordered object keeps that order.
template <class J>
J to_json(const NodeConfig& c) {
  J o = J::object();
  o["http_port"] = c.http_port;
  o["node_id"] = opt<J>(c.node_id);
  o["node_ip"] = opt<J>(c.node_ip);
  o["port"] = c.port;
  o["udp_port"] = c.udp_port;
  o["strict_ports"] = c.strict_ports;
  o["use_quic"] = c.use_quic;
  o["use_udp"] = c.use_udp;
  o["bootstrap_nodes"] = peers<J>(c.bootstrap_nodes);
  o["local_peers"] = peers<J>(c.local_peers);
  o["bootstrap_validators"] = c.bootstrap_validators ? bootstrap_validators<J>(*c.bootstrap_validators) : J(nullptr);
  o["validator_discovery"] = c.validator_discovery ? discovery<J>(*c.validator_discovery) : J(nullptr);
  o["max_peers"] = c.max_peers;
  J gossip = J::object();
  gossip["max_gossip_message_size"] = c.gossip.max_gossip_message_size;
  o["gossip"] = std::move(gossip);
  J network = J::object();
  network["query_timeout_secs"] = c.network.query_timeout_secs;
  network["max_retries"] = c.network.max_retries;
  o["network"] = std::move(network);
  J stun = J::object();
  stun["enabled"] = c.stun.enabled;
  stun["servers"] = strings<J>(c.stun.servers);
  stun["query_timeout_secs"] = c.stun.query_timeout_secs;
  stun["max_retries"] = c.stun.max_retries;
  o["stun"] = std::move(stun);
  o["is_validator"] = c.is_validator;
  o["disable_consensus"] = c.disable_consensus;
  o["equivocation_penalty_bps"] = opt<J>(c.equivocation_penalty_bps);
  o["fee_target_cu"] = opt<J>(c.fee_target_cu);
  o["fee_elasticity_multiplier"] = opt<J>(c.fee_elasticity_multiplier);
  o["fee_max_change_bps"] = opt<J>(c.fee_max_change_bps);
  o["fee_initial_base_per_cu"] = opt<J>(c.fee_initial_base_per_cu);
  o["mempool"] = c.mempool ? mempool<J>(*c.mempool) : J(nullptr);
  o["data_dir"] = opt<J>(c.data_dir);
  o["database_path"] = opt<J>(c.database_path);
  o["ledger_path"] = opt<J>(c.ledger_path);
  o["snapshot_path"] = opt<J>(c.snapshot_path);
  o["backup_path"] = opt<J>(c.backup_path);
  o["checkpoint_path"] = opt<J>(c.checkpoint_path);
  o["identity"] = identity<J>(c.identity);
  o["vote_authority"] = identity<J>(c.vote_authority);
  o["stake_authority"] = identity<J>(c.stake_authority);
  o["withdraw_authority"] = identity<J>(c.withdraw_authority);
  o["fee_payer"] = identity<J>(c.fee_payer);
  o["ledger_keep_blocks"] = opt<J>(c.ledger_keep_blocks);
  o["archival_mode"] = opt<J>(c.archival_mode);
  o["node_role"] = opt<J>(c.node_role);
  o["public_endpoint"] = opt<J>(c.public_endpoint);
  o["bootstrap_dns"] = strings<J>(c.bootstrap_dns);
  return o;
}

// A port from a lenient peer entry: a non-negative integer that fits 16 bits.
std::optional<std::uint16_t> lenient_port(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
    return std::nullopt;
  }
  auto v = it->get<std::int64_t>();
  if (v >= 0 && v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
  return std::nullopt;
}

}  // namespace

std::string write_node_config_pretty(const NodeConfig& config) {
  // Texts that are not valid UTF-8 can only come from code, never from the reader; they
  // are written with U+FFFD in place of the bad bytes rather than failing.
  return to_json<nlohmann::ordered_json>(config).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json node_config_to_value(const NodeConfig& config) { return to_json<nlohmann::json>(config); }

std::vector<BootstrapNode> bootstrap_nodes_from_value(const std::vector<nlohmann::json>& values) {
  std::vector<BootstrapNode> out;
  out.reserve(values.size());
  for (const auto& entry : values) {
    BootstrapNode node;
    node.ip = "127.0.0.1";
    if (entry.is_object()) {
      if (auto it = entry.find("ip"); it != entry.end() && it->is_string()) node.ip = it->get<std::string>();
    }
    node.quic = lenient_port(entry, "quic").value_or(9001);
    auto udp = lenient_port(entry, "gossip");
    if (!udp) udp = lenient_port(entry, "udp");
    node.udp = udp.value_or(8001);
    node.http = lenient_port(entry, "http");
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace velta::node
