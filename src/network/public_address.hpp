#pragma once
// Public-address discovery: the one IP address the node advertises, taken from the first
// source that yields one: FAST_TEST, the operator override, the configuration file's node_ip,
// STUN (when configured), the LAN interface (when STUN is not configured), the IP-echo services,
// the outbound route, the interfaces, and finally 127.0.0.1. It never fails.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "network/address_helpers.hpp"
#include "network/stun.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::node {
struct StunConfig;
}

namespace velta::network {

// A cap on the body of an IP-echo reply and the bound of each request.
inline constexpr std::size_t kIpEchoBodyCap = 256;
inline constexpr std::chrono::seconds kIpEchoTimeout{5};
// The bound of each STUN query of the discovery.
inline constexpr std::chrono::seconds kDiscoveryStunTimeout{5};

// An HTTPS GET of `url`: the reply body, at most kIpEchoBodyCap bytes, within kIpEchoTimeout;
// the error text otherwise. Blocks: call it from the blocking pool.
Result<std::string, std::string> ip_echo_get(std::string_view url);

// Where the discovery looks. Each blocking source is run on the blocking pool.
struct PublicAddressSources {
  EnvRead env = process_env_read();
  // node_ip of the configuration file at `path`; none when it cannot be loaded (blocking).
  std::function<std::optional<std::string>(const std::string& path)> config_node_ip;
  // The STUN table of the cached configuration; none when no configuration is cached.
  std::function<std::optional<node::StunConfig>()> cached_stun;
  StunServerLookup stun_lookup = resolve_stun_server;
  StunQuery stun_query = stun_binding_query;
  std::function<std::optional<IpAddr>()> lan_ip = lan_interface_ip;
  std::function<Result<std::string, std::string>(std::string_view url)> http_get = ip_echo_get;
  std::function<std::optional<IpAddr>(std::string_view target)> outbound_ip = outbound_local_ip;
};

// The sources of the running process: CONFIG_CACHE for the STUN table; no configuration-file
// reader (start-up, which may load one, adds it).
PublicAddressSources process_public_address_sources();

runtime::Task<IpAddr> determine_public_address(std::optional<std::string> config_path,
                                               const PublicAddressSources& sources);

}  // namespace velta::network
