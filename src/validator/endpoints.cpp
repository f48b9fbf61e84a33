#include "validator/endpoints.hpp"

#include <fmt/format.h>

#include <vector>

#include "node/config.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "validator/directory.hpp"
#include "vornic/validator_directory.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::validator {

namespace {

struct EndpointEntry {
  std::string key;
  std::uint64_t stake = 0;
  std::optional<std::string> endpoint;
};

std::optional<std::uint64_t> endpoint_effective_stake(std::string_view key, std::uint64_t configured) {
  if (configured >= consensus_min_stake()) return configured;
  if (auto genesis = vornic::genesis_stake(key); genesis && *genesis >= consensus_min_stake()) return *genesis;
  return std::nullopt;
}

// The configured entries that have an effective stake, in configuration order.
std::vector<EndpointEntry> endpoint_staked_entries(const node::NodeConfig& config) {
  std::vector<EndpointEntry> out;
  auto offer = [&](const std::string& key, std::uint64_t stake, const std::optional<std::string>& endpoint) {
    if (auto effective = endpoint_effective_stake(key, stake)) out.push_back({key, *effective, endpoint});
  };
  if (config.validator_discovery) {
    for (const auto& v : config.validator_discovery->bootstrap_validators) offer(v.id, v.stake, v.endpoint);
  }
  if (config.bootstrap_validators) {
    for (const auto& v : *config.bootstrap_validators) offer(v.pubkey, v.stake, v.endpoint);
  }
  return out;
}

std::uint16_t endpoint_mapped_port(std::uint16_t port, std::uint16_t http_port) {
  if (port == http_port) return port;
  static constexpr std::pair<std::uint16_t, std::uint16_t> kKnownPorts[] = {
      {8896, 8080}, {8897, 8081}, {8898, 8082}, {9000, 8899}, {9001, 8901}, {9002, 8902}, {9003, 8903}};
  std::uint16_t mapped = http_port;
  bool known = false;
  for (auto [from, to] : kKnownPorts) {
    if (port == from) {
      mapped = to;
      known = true;
    }
  }
  if (!known && port >= 100) mapped = static_cast<std::uint16_t>(port - 100);
  return mapped <= 1023 ? http_port : mapped;
}

}  // namespace

std::optional<std::string> endpoint_http_addr(const std::optional<std::string>& endpoint, std::uint16_t http_port) {
  if (!endpoint) return std::nullopt;
  std::string_view text = util::trim_white_space(*endpoint);
  while (text.starts_with("http://")) text.remove_prefix(7);
  while (text.starts_with("https://")) text.remove_prefix(8);
  while (text.ends_with('/')) text.remove_suffix(1);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = text.substr(0, colon);
  const auto port_text = text.substr(colon + 1);
  if (host.empty() || port_text.empty()) return std::nullopt;
  auto port = util::parse_unsigned<std::uint16_t>(port_text);
  if (!port) return std::nullopt;
  return fmt::format("{}:{}", host, endpoint_mapped_port(*port, http_port));
}

std::set<std::string> staked_config_validator_ids(const node::NodeConfig& config) {
  std::set<std::string> ids;
  for (auto& e : endpoint_staked_entries(config)) ids.insert(std::move(e.key));
  return ids;
}

std::set<std::string> staked_config_validator_http_addrs(const node::NodeConfig& config) {
  std::set<std::string> addrs;
  for (const auto& e : endpoint_staked_entries(config)) {
    if (auto addr = endpoint_http_addr(e.endpoint, config.http_port)) addrs.insert(std::move(*addr));
  }
  return addrs;
}

std::map<std::string, std::pair<std::string, std::uint64_t>> staked_config_validator_endpoints(
    const node::NodeConfig& config) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  for (auto& e : endpoint_staked_entries(config)) {
    if (auto addr = endpoint_http_addr(e.endpoint, config.http_port)) out[*addr] = {std::move(e.key), e.stake};
  }
  return out;
}

std::map<std::string, std::uint64_t> validator_stake_map(const node::NodeConfig& config) {
  std::map<std::string, std::uint64_t> out;
  for (auto& e : endpoint_staked_entries(config)) out[std::move(e.key)] = e.stake;
  if (auto snapshot = vornic::current_validator_snapshot(); snapshot && snapshot->validators) {
    for (const auto& v : *snapshot->validators) {
      if (v.stake >= consensus_min_stake()) out[util::base58_encode(v.public_key)] = v.stake;
    }
  }
  for (const auto& id : vornic::genesis_validator_ids()) {
    if (auto stake = vornic::genesis_stake(id); stake && *stake >= consensus_min_stake()) out.try_emplace(id, *stake);
  }
  return out;
}

}  // namespace velta::validator
