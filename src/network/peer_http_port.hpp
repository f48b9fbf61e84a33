#pragma once
// The HTTP port of a peer from the port of its QUIC (or UDP) endpoint.

#include <cstdint>
#include <optional>

namespace velta::network {

// A fixed table for the well-known ports (8896 -> 8080 ... 9003 -> 8903), else the port minus
// 100 from 1124 on; nothing below 1124.
std::optional<std::uint16_t> http_port_for_peer_port(std::uint16_t peer_port);

}  // namespace velta::network
