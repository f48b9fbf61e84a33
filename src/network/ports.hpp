#pragma once
// Port allocation: fixes the node's HTTP (TCP), QUIC (UDP) and gossip (UDP) ports before any
// server listens. Requested ports come from the configuration's JSON value (`http_port`,
// `port`, `udp_port`; a missing key or a value that is not an integer 0..65535 gives 8899,
// 9001, 8001) and the HTTP_PORT, QUIC_PORT and UDP_PORT overrides. Each port is tested by
// binding it on net_bind_host(); a taken HTTP port moves to the first free fallback port; a
// taken QUIC or gossip port fails the allocation in strict mode (`strict_ports`, on unless
// false; STRICT_PORTS can switch it off) and is otherwise searched for upward in its range.
// The HTTP and QUIC test sockets are closed again; the gossip socket stays bound in
// UDP_SOCKET, and a socket already there fixes the gossip port.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "network/gossip_socket.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr const char* kPortsLogTarget = "velta_blockchain::network::ports";

struct AllocatedPorts {
  std::uint16_t http = 0;
  std::uint16_t quic = 0;
  std::uint16_t udp = 0;  // gossip

  bool operator==(const AllocatedPorts&) const = default;
};

inline constexpr std::uint16_t kDefaultHttpPort = 8899;
inline constexpr std::uint16_t kDefaultQuicPort = 9001;
inline constexpr std::uint16_t kDefaultGossipPort = 8001;
inline constexpr std::array<std::uint16_t, 13> HTTP_FALLBACK_PORTS = {8999, 9999, 8900, 8901, 8902, 8903, 8904,
                                                                      8905, 8906, 8907, 8908, 8909, 8910};
inline constexpr std::uint16_t kQuicRangeFirst = 9001;
inline constexpr std::uint16_t kQuicRangeLast = 9990;
inline constexpr std::uint16_t kGossipRangeFirst = 8001;
inline constexpr std::uint16_t kGossipRangeLast = 8990;

// The requested ports and the strict flag, after the environment overrides.
struct PortRequest {
  AllocatedPorts ports{kDefaultHttpPort, kDefaultQuicPort, kDefaultGossipPort};
  bool strict = true;

  bool operator==(const PortRequest&) const = default;
};
PortRequest read_port_request(const nlohmann::json& config);

// Whether `port` can be bound now with "tcp", "udp" or "quic"; reserved ports never can.
bool is_port_available(std::uint16_t port, const std::string& protocol, const std::vector<std::uint16_t>& reserved);

Result<std::uint16_t> find_quic_port(std::uint16_t start, const std::vector<std::uint16_t>& reserved);
// On success the bound socket is in `slot`; the caller holds the slot's lock.
Result<std::uint16_t> find_gossip_port(std::uint16_t start, const std::vector<std::uint16_t>& reserved,
                                       std::shared_ptr<GossipUdpSocket>& slot_socket);

// Allocates the three ports; the error text says which port failed and why.
Result<AllocatedPorts> allocate_ports(const nlohmann::json& config, UdpSocketSlot& slot);
// With the process-wide UDP_SOCKET.
Result<AllocatedPorts> allocate_ports(const nlohmann::json& config);

}  // namespace velta::network
