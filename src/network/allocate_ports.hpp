#pragma once
// STAND-IN port allocator, to be replaced by the full one (reserved ports, fallback search,
// router mapping, keeping the bound gossip socket). It takes the configured ports from the
// configuration's JSON value (`http_port`, `port`, `udp_port`), lets HTTP_PORT, QUIC_PORT and
// UDP_PORT replace them, and checks that each can be bound on all IPv4 addresses (HTTP over
// TCP, QUIC and gossip over UDP); the test sockets are closed again. No fallback ports are
// searched, so `strict_ports` / STRICT_PORTS change nothing here.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velta::network {

struct AllocatedPorts {
  std::uint16_t http = 0;
  std::uint16_t quic = 0;
  std::uint16_t udp = 0;  // gossip

  bool operator==(const AllocatedPorts&) const = default;
};

// Takes the configured ports, lets the environment replace them and checks each can be bound.
Result<AllocatedPorts> allocate_ports(const nlohmann::json& config);

}  // namespace velta::network
