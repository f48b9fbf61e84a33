#include "node/config_loader.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "network/ports.hpp"
#include "netparams/network.hpp"
#include "node/config_cache.hpp"
#include "node/config_checks.hpp"
#include "node/config_json.hpp"
#include "node/config_keypair.hpp"
#include "node/node_id.hpp"
#include "node/production_profile.hpp"
#include "node/text_file.hpp"
#include "util/env.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "node/log_target.hpp"

namespace velta::node {
namespace {

namespace fs = std::filesystem;
using JsonDoc = nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ---- lenient value rules ----

const JsonDoc* find(const JsonDoc& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A non-negative JSON integer within T's range.
template <class T>
std::optional<T> unsigned_of(const JsonDoc& obj, const char* key) {
  const JsonDoc* v = find(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else {
    const auto i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(i);
  }
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

std::optional<std::string> text_of(const JsonDoc& obj, const char* key) {
  const JsonDoc* v = find(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_of(const JsonDoc& obj, const char* key) {
  const JsonDoc* v = find(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::vector<BootstrapNode> peers_of(const JsonDoc& obj, const char* key) {
  const JsonDoc* v = find(obj, key);
  if (v == nullptr || !v->is_array()) return {};
  return bootstrap_nodes_from_value(v->get<std::vector<JsonDoc>>());
}

// A sub-record in its strict form; `fallback` when absent or refused.
template <class T, class F>
T strict_or(const JsonDoc& obj, const char* key, F&& read, T fallback) {
  const JsonDoc* v = find(obj, key);
  if (v == nullptr) return fallback;
  auto r = read(*v);
  if (!r) return fallback;
  return std::move(*r);
}

// An optional sub-record in its strict form; absent when missing or refused.
template <class F>
auto optional_strict(const JsonDoc& obj, const char* key, F&& read) -> typename decltype(read(obj))::value_type {
  const JsonDoc* v = find(obj, key);
  if (v == nullptr) return std::nullopt;
  auto r = read(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The validator test of the unsafe-override gate: the file's role or the environment's.
bool is_validator_role(const NodeConfig& config) { return is_validator_node(RoleSources{std::nullopt, &config}); }

// ---- first run ----

NodeConfig first_run_config() {
  NodeConfig config = loader_default_config();
  config.http_port = kFirstRunHttpPort;
  auto lan = first_lan_ipv4();
  config.node_ip = (lan && *lan) ? **lan : std::string(kLoopbackIp);
  return config;
}

void write_first_run_file(const std::string& path, const NodeConfig& config) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);  // a failure shows in the write
  std::string text;
  try {
    text = write_node_config_pretty(config);
  } catch (const std::exception& e) {
    VLOG_WARN(kLogTarget, "⚠️ Failed to serialize first-run config: {}", e.what());
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out) {
    const int err = errno;
    VLOG_WARN(kLogTarget, "⚠️ Could not write auto-generated config to {}: {}", path,
              std::error_code(err, std::generic_category()).message());
    return;
  }
  VLOG_INFO(kLogTarget, "✅ Auto-generated first-run config written to {}", path);
}

// ---- DNS seeds ----

// The addresses `host` resolves to with `port`, as IP texts in the resolver's order.
Result<std::vector<std::string>> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Err(std::string(::gai_strerror(rc)));
  std::vector<std::string> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (src != nullptr && ::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  ::freeaddrinfo(list);
  return out;
}

bool has_peer(const std::vector<BootstrapNode>& list, const BootstrapNode& node) {
  for (const auto& n : list) {
    if (n.ip == node.ip && n.quic == node.quic) return true;
  }
  return false;
}

void add_dns_seeds(NodeConfig& config) {
  std::vector<BootstrapNode> discovered;
  for (const auto& entry : config.bootstrap_dns) {
    auto seed = parse_dns_seed(entry);
    if (!seed) continue;
    auto addresses = resolve_host(seed->host, seed->quic);
    if (!addresses) {
      VLOG_WARN(kLogTarget, "⚠️ DNS-seed lookup failed for {}: {}", seed->host, addresses.error());
      continue;
    }
    std::size_t added = 0;
    for (const auto& ip : *addresses) {
      BootstrapNode node{ip, seed->quic, seed->udp, seed->http};
      if (has_peer(discovered, node)) continue;
      discovered.push_back(std::move(node));
      ++added;
    }
    VLOG_INFO(kLogTarget, "🌐 DNS-seed {} → {} address(es)", seed->host, added);
  }
  std::size_t appended = 0;
  for (auto& node : discovered) {
    if (has_peer(config.bootstrap_nodes, node)) continue;
    config.bootstrap_nodes.push_back(std::move(node));
    ++appended;
  }
  VLOG_INFO(kLogTarget, "🌐 DNS-seed: resolved {} entries → +{} new bootstrap nodes", config.bootstrap_dns.size(),
            appended);
}

// ---- report ----

void log_peer_report(const NodeConfig& config) {
  VLOG_INFO(kLogTarget, "📋 Config loaded with {} bootstrap nodes:", config.bootstrap_nodes.size());
  std::size_t i = 0;
  for (const auto& node : config.bootstrap_nodes) {
    ++i;
    VLOG_INFO(kLogTarget, "  Bootstrap {}: {}:{} (QUIC={}, UDP={})", i, node.ip, node.quic, node.quic, node.udp);
  }
  if (!config.stun.servers.empty()) {
    VLOG_INFO(kLogTarget, "🌐 STUN servers: {} configured", config.stun.servers.size());
    i = 0;
    for (const auto& server : config.stun.servers) VLOG_INFO(kLogTarget, "  STUN {}: {}", ++i, server);
  } else {
    VLOG_INFO(kLogTarget, "🚫 STUN servers: DISABLED (no servers configured)");
  }
}

}  // namespace

// ---- public helpers ----

NodeConfig loader_default_config() {
  NodeConfig c;
  c.http_port = kDefaultHttpPort;
  c.port = kDefaultQuicPort;
  c.udp_port = kDefaultUdpPort;
  c.strict_ports = true;
  c.use_quic = true;
  c.use_udp = true;
  c.max_peers = kDefaultMaxPeers;
  c.gossip = GossipConfig{1048576};
  c.network = NetworkConfig{10, 5};
  c.stun = StunConfig{true, {}, 10, 5};
  c.is_validator = true;
  c.disable_consensus = false;
  return c;
}

NodeConfig read_node_config_lenient(const JsonDoc& v) {
  const NodeConfig d = loader_default_config();
  NodeConfig c;
  c.http_port = unsigned_of<std::uint16_t>(v, "http_port").value_or(d.http_port);
  c.node_id = text_of(v, "node_id");
  c.node_ip = text_of(v, "node_ip");
  c.port = unsigned_of<std::uint16_t>(v, "port").value_or(d.port);
  auto udp = unsigned_of<std::uint16_t>(v, "gossip_port");
  if (!udp) udp = unsigned_of<std::uint16_t>(v, "udp_port");
  c.udp_port = udp.value_or(d.udp_port);
  c.strict_ports = bool_of(v, "strict_ports").value_or(d.strict_ports);
  c.use_quic = bool_of(v, "use_quic").value_or(d.use_quic);
  c.use_udp = bool_of(v, "use_udp").value_or(d.use_udp);
  c.bootstrap_nodes = peers_of(v, "bootstrap_nodes");
  c.local_peers = peers_of(v, "local_peers");
  c.bootstrap_validators = optional_strict(v, "bootstrap_validators", bootstrap_validators_from_value);
  c.validator_discovery = optional_strict(v, "validator_discovery", validator_discovery_from_value);
  c.max_peers = unsigned_of<std::uint64_t>(v, "max_peers").value_or(d.max_peers);
  c.gossip = strict_or(v, "gossip", gossip_config_from_value, d.gossip);
  c.network = strict_or(v, "network", network_config_from_value, d.network);
  c.stun = strict_or(v, "stun", stun_config_from_value, d.stun);
  c.is_validator = bool_of(v, "is_validator").value_or(d.is_validator);
  c.disable_consensus = bool_of(v, "disable_consensus").value_or(d.disable_consensus);
  c.equivocation_penalty_bps = unsigned_of<std::uint16_t>(v, "equivocation_penalty_bps");
  c.fee_target_cu = unsigned_of<std::uint64_t>(v, "fee_target_cu");
  c.fee_elasticity_multiplier = unsigned_of<std::uint64_t>(v, "fee_elasticity_multiplier");
  c.fee_max_change_bps = unsigned_of<std::uint32_t>(v, "fee_max_change_bps");
  c.fee_initial_base_per_cu = unsigned_of<std::uint64_t>(v, "fee_initial_base_per_cu");
  c.mempool = optional_strict(v, "mempool", mempool_config_from_value);
  c.data_dir = text_of(v, "data_dir");
  c.database_path = text_of(v, "database_path");
  c.ledger_path = text_of(v, "ledger_path");
  c.snapshot_path = text_of(v, "snapshot_path");
  c.backup_path = text_of(v, "backup_path");
  c.checkpoint_path = text_of(v, "checkpoint_path");
  c.identity = optional_strict(v, "identity", identity_config_from_value);
  c.vote_authority = optional_strict(v, "vote_authority", identity_config_from_value);
  c.stake_authority = optional_strict(v, "stake_authority", identity_config_from_value);
  c.withdraw_authority = optional_strict(v, "withdraw_authority", identity_config_from_value);
  c.fee_payer = optional_strict(v, "fee_payer", identity_config_from_value);
  c.ledger_keep_blocks = unsigned_of<std::uint64_t>(v, "ledger_keep_blocks");
  c.archival_mode = bool_of(v, "archival_mode");
  c.node_role = text_of(v, "node_role");
  c.public_endpoint = text_of(v, "public_endpoint");
  if (const JsonDoc* dns = find(v, "bootstrap_dns")) c.bootstrap_dns = bootstrap_dns_from_value(*dns).value_or(std::vector<std::string>{});
  return c;
}

std::optional<DnsSeed> parse_dns_seed(std::string_view entry) {
  entry = util::trim_white_space(entry);
  if (entry.empty()) return std::nullopt;
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = entry.find(':');
    fields.push_back(entry.substr(0, colon));
    if (colon == std::string_view::npos) break;
    entry.remove_prefix(colon + 1);
  }
  DnsSeed seed;
  seed.host = std::string(fields[0]);
  auto port = [&](std::size_t i, std::uint16_t fallback) {
    if (i >= fields.size()) return fallback;
    return util::parse_unsigned<std::uint16_t>(fields[i]).value_or(fallback);
  };
  seed.quic = port(1, kDefaultQuicPort);
  seed.udp = port(2, kDefaultUdpPort);
  seed.http = port(3, kDnsSeedDefaultHttpPort);
  return seed;
}

Result<std::optional<std::string>> first_lan_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Err(std::error_code(errno, std::generic_category()).message());
  std::optional<std::string> found;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) found = std::string(buf);
  }
  ::freeifaddrs(list);
  return found;
}

// ---- the loader ----

Result<NodeConfig> ConfigLoader::load_node_config(const std::optional<std::string>& path) {
  if (const NodeConfig* cached = deps_.cache->get()) {
    VLOG_INFO(kLogTarget, "🔍 Using cached config: HTTP {} QUIC {} UDP {}", cached->http_port, cached->port,
              cached->udp_port);
    return *cached;
  }

  NodeConfig config;
  if (path) {
    VLOG_INFO(kLogTarget, "🔍 Loading config from {}", *path);
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (!ec && fs::exists(status)) {
      auto text = read_utf8_file(*path);
      if (!text) return Err(std::move(text.error()));
      std::string_view body = *text;
      if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
      auto strict = read_node_config_json(body);
      if (strict) {
        VLOG_INFO(kLogTarget, "✅ Successfully loaded config using direct deserialization");
        config = std::move(*strict);
      } else {
        VLOG_WARN(kLogTarget, "⚠️ Strict reading of {} failed: {}", *path, strict.error().to_string());
        VLOG_INFO(kLogTarget, "⚠️ Direct deserialization failed, trying manual field mapping...");
      }
      auto value = velta::json::parse_value(body);
      if (!strict) {
        if (!value) return Err(value.error().to_string());
        config = read_node_config_lenient(*value);
      }
      if (value) {
        for (const std::string& key : unknown_node_config_keys(*value, !strict)) {
          VLOG_WARN(kLogTarget, "⚠️ Unknown configuration key `{}` in {} is ignored", key, *path);
        }
      }
    } else {
      VLOG_WARN(kLogTarget, "⚠️ Config file {} not found — generating first-run defaults", *path);
      config = first_run_config();
      write_first_run_file(*path, config);
    }
  } else {
    VLOG_WARN(kLogTarget, "⚠️ No config file provided. Using minimal defaults with NO hardcoded bootstrap nodes.");
    config = loader_default_config();
  }

  if (auto st = check_path_settings(config); !st) return Err(std::move(st.error()));

  // Pre-load of the configured validator key pair as the node key pair. The node id below
  // comes from the same load: the file is read once.
  std::optional<crypto::Ed25519PublicKey> configured_public;
  if (config.identity && config.identity->keypair_path) {
    const std::string& configured = *config.identity->keypair_path;
    const bool validator = is_validator_role(config);
    if (auto resolved = resolve_key_path(configured)) {
      VLOG_INFO(kLogTarget, "🔑 [PRE-INIT] Pre-loading validator keypair to prevent ID mismatch: {}", *resolved);
      auto key_pair = crypto::load_keypair_file_io(*resolved);
      if (!key_pair) {
        if (validator) {
          VLOG_ERROR(kLogTarget, "❌ [PRE-INIT] Validator keypair failed to load ({}); refusing to start", key_pair.error().message);
          return Err(fmt::format("Validator keypair {} failed to load: {}. Refusing to start under a fallback identity.",
                                 configured, key_pair.error().message));
        }
        VLOG_WARN(kLogTarget, "⚠️ [PRE-INIT] Config keypair failed to load ({}), will use fallback",
                  key_pair.error().message);
      } else {
        VLOG_INFO(kLogTarget, "✅ [PRE-INIT] Pre-initialized global keypair (JSON/binary auto-detect) with validator ID: {}",
                  short_key_id(*key_pair));
        configured_public = key_pair->public_key;
        deps_.identity->remember_key_file(configured, *key_pair);
        if (!deps_.identity->init_global_node_keypair(std::move(*key_pair)) && validator &&
            deps_.identity->get_my_node_keypair().public_key != *configured_public) {
          // An earlier reader installed another key pair, which cannot be replaced.
          VLOG_ERROR(kLogTarget, "❌ [PRE-INIT] Node keypair already set to another key; refusing to start");
          return Err(fmt::format("Validator keypair {} could not be installed: another node keypair is already in "
                                 "use. Refusing to start under a fallback identity.",
                                 configured));
        }
      }
    } else {
      if (validator) {
        VLOG_ERROR(kLogTarget, "❌ [PRE-INIT] Validator keypair path doesn't exist: {}; refusing to start", configured);
        return Err(fmt::format("Validator keypair {} not found. Refusing to start under a fallback identity.",
                               configured));
      }
      VLOG_WARN(kLogTarget, "⚠️ [PRE-INIT] Config keypair path doesn't exist: {}", configured);
    }
  }

  if (config.node_id && !util::trim_white_space(*config.node_id).empty()) {
    VLOG_INFO(kLogTarget, "✅ Using node_id from config file: {}", *config.node_id);
  } else {
    config.node_id = util::base58_encode(configured_public ? *configured_public
                                                           : keypair_for_node_id(config, *deps_.identity).public_key);
    VLOG_INFO(kLogTarget, "✅ node_id not in config, derived from keypair: {}", config.node_id->substr(0, 8));
  }

  if (config.node_ip && !util::trim_white_space(*config.node_ip).empty()) {
    VLOG_INFO(kLogTarget, "✅ Using node_ip from config file: {}", *config.node_ip);
  } else {
    auto lan = first_lan_ipv4();
    if (!lan) {
      VLOG_WARN(kLogTarget, "⚠️ Failed to enumerate network interfaces, defaulting node_ip to 127.0.0.1");
      config.node_ip = kLoopbackIp;
    } else if (!*lan) {
      VLOG_WARN(kLogTarget, "⚠️ node_ip not in config and no LAN interface found, defaulting to 127.0.0.1");
      config.node_ip = kLoopbackIp;
    } else {
      VLOG_INFO(kLogTarget, "🌐 node_ip not in config, auto-detected from interface: {}", **lan);
      config.node_ip = **lan;
    }
  }

  normalize_node_role(config);
  log_peer_report(config);
  if (!config.bootstrap_dns.empty()) add_dns_seeds(config);

  JsonDoc rendered;
  try {
    rendered = node_config_to_value(config);
  } catch (const std::exception& e) {
    return Err(fmt::format("Failed to serialize config: {}", e.what()));
  }
  auto ports = deps_.allocate_ports(rendered);
  if (!ports) return Err(fmt::format("Failed to allocate ports: {}", ports.error()));
  config.http_port = ports->http;
  config.port = ports->quic;
  config.udp_port = ports->udp;
  VLOG_INFO(kLogTarget, "✅ Config: HTTP {}  QUIC {}  UDP {}  NodeID={}", config.http_port, config.port,
            config.udp_port, config.node_id ? *config.node_id : std::string("<none>"));

  if (auto st = validate_node_config(config); !st) return Err(std::move(st.error()));

  VLOG_INFO(kLogTarget, "🔒 Cluster guard: id[0..8]={} — nodes must match or they will be rejected",
            netparams::cluster_identifier_hex().substr(0, 16));

  if (path && !deps_.cache->set(config)) return Err("Failed to cache config");
  return config;
}

Result<NodeConfig> ConfigLoader::get_cached_config() {
  if (const NodeConfig* cached = deps_.cache->get()) return *cached;
  VLOG_WARN(kLogTarget, "⚠️ No cached config found. Generating default config...");
  return load_node_config(std::nullopt);
}

ConfigLoader& config_loader() {
  static ConfigLoader loader(ConfigLoader::Deps{&CONFIG_CACHE, &node_identity(), [](const nlohmann::json& config) { return network::allocate_ports(config); }});
  return loader;
}

Result<NodeConfig> load_node_config(const std::optional<std::string>& path) {
  return config_loader().load_node_config(path);
}

Result<NodeConfig> get_cached_config() { return config_loader().get_cached_config(); }

}  // namespace velta::node
