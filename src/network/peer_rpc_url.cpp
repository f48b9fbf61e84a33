#include "network/peer_rpc_url.hpp"

#include <cstdint>

#include <fmt/core.h>

#include "network/http_relay_targets.hpp"
#include "network/peer_manager.hpp"

namespace velta::network {
namespace {

constexpr std::uint32_t kLowestRpcPort = 1024;

}  // namespace

std::optional<std::string> derive_peer_rpc_url(const PeerInfo& peer) {
  const std::optional<SocketAddr>& address = peer.quic_addr ? peer.quic_addr : peer.udp_addr;
  if (!address) return std::nullopt;
  std::optional<std::uint32_t> port;
  if (peer.advertised_http_port && *peer.advertised_http_port >= kLowestRpcPort) {
    port = *peer.advertised_http_port;
  } else if (peer.quic_addr) {
    port = http_port_for_quic_port(peer.quic_addr->port);
    if (port && *port < kLowestRpcPort) port.reset();
  }
  if (!port) return std::nullopt;
  return fmt::format("http://{}:{}", address->ip.to_string(), *port);
}

}  // namespace velta::network
