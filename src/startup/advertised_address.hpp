#pragma once
// The address the node advertises and the address its QUIC listener binds: the advertised IP
// with its UDP and QUIC ports from public_endpoint, else node_ip, else public-address
// discovery; the bind IP from VELTA_NET_BIND_IP.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "startup/port_settings.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::startup {

struct AdvertisedAddress {
  std::uint16_t gossip_udp_port = 0;
  std::string advertised_ip;
  std::uint16_t advertised_udp_port = 0;
  std::uint16_t advertised_quic_port = 0;
  std::string advertised_address;  // "{ip}:{udp port}"
  std::string bind_ip;             // VELTA_NET_BIND_IP, else "0.0.0.0"
  std::string quic_bind_address;   // "{bind ip}:{port}"
};

struct AdvertisedAddressSources {
  EnvLookup env;
  // The first address of a host name with a port (system resolver); run on the blocking pool.
  std::function<std::optional<std::string>(const std::string& host, std::uint16_t port)> resolve;
  // Public-address discovery without a configuration path.
  AddressDiscovery discover;
};
// The process environment, the system resolver and determine_public_address.
AdvertisedAddressSources node_advertised_address_sources();

// Settles and logs the values. Never fails: an unusable host or node_ip, or failed discovery,
// gives 127.0.0.1.
runtime::Task<AdvertisedAddress> settle_advertised_address(const node::NodeConfig& config,
                                                           const AdvertisedAddressSources& sources);

}  // namespace velta::startup
