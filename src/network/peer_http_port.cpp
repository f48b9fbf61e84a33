#include "network/peer_http_port.hpp"

#include <array>

namespace velta::network {
namespace {

struct WellKnownPeerPort {
  std::uint16_t peer;
  std::uint16_t http;
};
constexpr std::array<WellKnownPeerPort, 7> kWellKnownPeerPorts{
    {{8896, 8080}, {8897, 8081}, {8898, 8082}, {9000, 8899}, {9001, 8901}, {9002, 8902}, {9003, 8903}}};
constexpr std::uint16_t kLowestOffsetPeerPort = 1124;
constexpr std::uint16_t kPeerHttpPortOffset = 100;

}  // namespace

std::optional<std::uint16_t> http_port_for_peer_port(std::uint16_t peer_port) {
  for (const auto& known : kWellKnownPeerPorts) {
    if (known.peer == peer_port) return known.http;
  }
  if (peer_port < kLowestOffsetPeerPort) return std::nullopt;
  return static_cast<std::uint16_t>(peer_port - kPeerHttpPortOffset);
}

}  // namespace velta::network
