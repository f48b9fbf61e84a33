#include "startup/port_settings.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "genesis/startup_report.hpp"
#include "network/public_address.hpp"
#include "node/config_loader.hpp"
#include "node/config.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "startup/value_rules.hpp"
#include "node/data_dir.hpp"
#include "sync/slot_clock.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPortsTarget = "velta_blockchain";
constexpr const char* kPortsLoopback = "127.0.0.1";
constexpr auto kPublicIpLimit = std::chrono::seconds(5);

std::optional<std::uint16_t> ports_env_port(const EnvLookup& env, const char* name) {
  auto text = env(name);
  return text ? parse_port(*text) : std::nullopt;
}

bool ports_strict_off(const std::string& text) {
  return text == "0" || text == "false" || text == "False" || text == "FALSE";
}

void ports_early_port(const EnvLookup& env, const char* name, std::uint16_t& port) {
  const auto value = ports_env_port(env, name);
  if (!value || *value == port) return;
  VLOG_INFO(kPortsTarget, "(early) Using {} env {} instead of config {}", name, *value, port);
  port = *value;
}

void ports_early_text(const EnvLookup& env, const char* name, std::optional<std::string>& field, bool globe) {
  auto value = env(name);
  if (!value || (field && *field == *value)) return;
  VLOG_INFO(kPortsTarget, "{}(early) Using {} env {} instead of config {}", globe ? "🌐 " : "", name, *value,
            field ? *field : std::string("(none)"));
  field = std::move(value);
}

void ports_late_port(const EnvLookup& env, const char* name, const char* label, std::uint16_t& port) {
  const auto value = ports_env_port(env, name);
  if (!value || *value == port) return;
  VLOG_INFO(kPortsTarget, "Overriding allocated {} port {} -> {} from {} env (late)", label, port, *value, name);
  port = *value;
}

std::string ports_read_trimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return std::string(util::trim_white_space(text.str()));
}

bool ports_on_word(const std::optional<std::string>& text) {
  if (!text) return false;
  for (const char* word : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) {
    if (*text == word) return true;
  }
  return false;
}

std::optional<std::string> ports_first_set(const EnvLookup& env, const char* name, const char* fallback) {
  auto text = env(name);
  return text ? text : env(fallback);
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) { return util::env_text(name); };
}

void apply_early_port_overrides(node::NodeConfig& config, const EnvLookup& env) {
  if (auto strict = env("STRICT_PORTS"); strict && ports_strict_off(*strict)) {
    config.strict_ports = false;
    VLOG_INFO(kPortsTarget, "STRICT_PORTS override -> false (non-strict port allocation mode)");
  }
  ports_early_port(env, "HTTP_PORT", config.http_port);
  ports_early_port(env, "QUIC_PORT", config.port);
  ports_early_port(env, "UDP_PORT", config.udp_port);
  ports_early_text(env, "NODE_IP", config.node_ip, false);
  ports_early_text(env, "PUBLIC_ENDPOINT", config.public_endpoint, true);
}

ChainParameters current_chain_parameters(const EnvLookup& env) {
  ChainParameters params;
  params.chain_id = env("CHAIN_ID").value_or("devnet");
  params.protocol_version = genesis::kStartupProtocolVersion;
  const auto genesis_us = sync::genesis_time_us();
  params.genesis_time_unix = genesis_us ? *genesis_us / 1'000'000 : default_genesis_time(std::nullopt);
  params.ticks_per_slot = sync::kTicksPerSlot;
  params.target_slot_ms = sync::slot_duration_ms();
  params.tick_ms = std::max<std::uint64_t>(params.target_slot_ms / sync::kTicksPerSlot, 1);
  params.slots_per_epoch = sync::slots_per_epoch();
  params.min_validator_stake = staking::min_validator_stake();
  return params;
}

std::string fingerprint_text(const ChainParameters& p) {
  return fmt::format(
      "chain_id={}\nprotocol_version={}\ngenesis_time_unix={}\nticks_per_slot={}\ntarget_slot_ms={}\ntick_ms={}\n"
      "slots_per_epoch={}\nmin_validator_stake={}",
      p.chain_id, p.protocol_version, p.genesis_time_unix, p.ticks_per_slot, p.target_slot_ms, p.tick_ms,
      p.slots_per_epoch, p.min_validator_stake);
}

std::string fingerprint_path(const node::NodeConfig& config) {
  return (fs::path(node::node_data_dir(config)) / "config_fingerprint.txt").string();
}

bool check_and_write_fingerprint(const std::string& path, const std::string& text) {
  const std::string previous = ports_read_trimmed(path);
  const std::string current(util::trim_white_space(text));
  const bool changed = !previous.empty() && previous != current;
  if (changed) {
    VLOG_ERROR(kPortsTarget,
               "🚨 [CONFIG FINGERPRINT CHANGED] consensus config differs from this node's previous run — peers will "
               "REJECT its handshake and it will fail to sync until it matches the cluster. Check for stray env "
               "overrides (MIN_VALIDATOR_STAKE, SLOT_MS, ticks/epoch) or a wrong genesis.\n--- PREVIOUS RUN ---\n{}\n"
               "--- THIS RUN ---\n{}",
               previous, current);
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::trunc);
  out << text << '\n';
  return changed;
}

namespace {

network::PublicAddressSources node_public_address_sources() {
  network::PublicAddressSources sources = network::process_public_address_sources();
  sources.config_node_ip = [](const std::string& path) -> std::optional<std::string> {
    auto loaded = node::load_node_config(path);
    return loaded ? loaded->node_ip : std::nullopt;
  };
  return sources;
}

}  // namespace

runtime::Task<Result<std::string>> determine_public_address() {
  const network::PublicAddressSources sources = node_public_address_sources();
  auto finding = network::determine_public_address(std::nullopt, sources);
  const network::IpAddr ip = co_await std::move(finding);
  co_return ip.to_string();
}

runtime::Task<void> settle_node_ip(node::NodeConfig& config, const EnvLookup& env, AddressDiscovery discover) {
  const auto stun_off = env("DISABLE_STUN");
  if (stun_off && (*stun_off == "1" || util::equals_ignore_ascii_case(*stun_off, "true"))) {
    if (config.node_ip) {
      VLOG_INFO(kPortsTarget, "Using configured node_ip (STUN disabled): {}", *config.node_ip);
    } else {
      config.node_ip = kPortsLoopback;
    }
    co_return;
  }
  if (config.node_ip && *config.node_ip != "0.0.0.0" && *config.node_ip != kPortsLoopback) {
    VLOG_INFO(kPortsTarget, "Using configured node_ip: {}", *config.node_ip);
    co_return;
  }
  VLOG_INFO(kPortsTarget, "Attempting to determine public IP as node_ip is not explicitly set or is a local address...");
  VLOG_INFO(kPortsTarget, "[STARTUP STAGE] BEFORE_DETERMINE_PUBLIC_IP");
  auto discovery = discover();
  auto found = co_await runtime::with_timeout(std::move(discovery), kPublicIpLimit);
  if (found && *found) {
    VLOG_INFO(kPortsTarget, "Determined public IP: {}", **found);
    config.node_ip = **found;
    co_return;
  }
  VLOG_WARN(kPortsTarget,
            "Could not determine public IP. Node might not be publicly reachable. Consider setting 'node_ip' "
            "explicitly in config.");
  if (!config.node_ip) config.node_ip = kPortsLoopback;
}

void apply_allocated_ports(node::NodeConfig& config, PortTriple allocated, const EnvLookup& env) {
  config.http_port = allocated.http;
  config.port = allocated.quic;
  config.udp_port = allocated.udp;
  ports_late_port(env, "HTTP_PORT", "HTTP", config.http_port);
  ports_late_port(env, "QUIC_PORT", "QUIC", config.port);
  ports_late_port(env, "UDP_PORT", "UDP", config.udp_port);
  VLOG_INFO(kPortsTarget, "Ports HTTP {} | QUIC {} | UDP {}", config.http_port, config.port, config.udp_port);
}

void export_ports(const node::NodeConfig& config) {
  util::env_set("HTTP_PORT", std::to_string(config.http_port));
  util::env_set("QUIC_PORT", std::to_string(config.port));
  util::env_set("UDP_PORT", std::to_string(config.udp_port));
}

}  // namespace velta::startup

namespace velta::startup {

RouterMappingPlan router_mapping_plan(const node::NodeConfig& config, const EnvLookup& env) {
  RouterMappingPlan plan;
  plan.disabled_by_environment = env("FAST_TEST").has_value() ||
                                 ports_on_word(ports_first_set(env, "DISABLE_NAT_MAPPING", "VELTA_DISABLE_NAT_MAPPING"));
  const auto public_endpoint = env("PUBLIC_ENDPOINT");
  const bool endpoint_known = (config.public_endpoint && !util::trim_white_space(*config.public_endpoint).empty()) ||
                              (public_endpoint && !util::trim_white_space(*public_endpoint).empty());
  plan.attempt = !plan.disabled_by_environment && !endpoint_known;
  if (auto lease = ports_first_set(env, "NAT_MAPPING_LEASE_SECS", "VELTA_NAT_MAPPING_LEASE_SECS")) {
    plan.lease_secs = util::parse_unsigned<std::uint32_t>(*lease).value_or(plan.lease_secs);
  }
  return plan;
}

EnvExports node_role_exports(const node::NodeConfig& config, const EnvLookup& env) {
  if (env("NODE_TYPE")) return {};
  if (!config.node_role) return {{"NODE_TYPE", config.is_validator ? "validator" : "fullnode"}};
  EnvExports exports{{"NODE_TYPE", *config.node_role}};
  if (*config.node_role == "archive") exports.emplace_back("ARCHIVAL_NODE", "1");
  return exports;
}

EnvExports block_retention_exports(const node::NodeConfig& config) {
  if (!config.ledger_keep_blocks || config.archival_mode.value_or(false) || config.node_role == "archive") return {};
  return {{"OLDEST_BLOCK_INDEX", std::to_string(*config.ledger_keep_blocks)}};
}

}  // namespace velta::startup
