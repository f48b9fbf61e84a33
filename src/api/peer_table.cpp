#include "api/peer_table.hpp"

#include <chrono>

namespace velta::api {

std::uint64_t peer_table_count(network::PeerManager& peers) {
  return peers.peers().size();
}

std::uint64_t peer_table_active_count(network::PeerManager& peers) {
  const auto now = peers.now();
  std::uint64_t active = 0;
  peers.peers().for_each([&](const std::string&, const network::PeerInfo& p) {
    if (p.is_connected(now)) ++active;
  });
  return active;
}

std::uint64_t peer_table_stale_count(network::PeerManager& peers, std::uint64_t older_than_secs) {
  const auto now = peers.now();
  std::uint64_t stale = 0;
  peers.peers().for_each([&](const std::string&, const network::PeerInfo& p) {
    if (peer_seen_secs(p, now) > older_than_secs) ++stale;
  });
  return stale;
}

std::uint64_t peer_seen_secs(const network::PeerInfo& peer, network::PeerClock::time_point now) {
  const auto seen = peer.last_seen();
  if (seen >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - seen).count());
}

double peer_share(std::uint64_t part, std::uint64_t whole, double scale) {
  if (whole == 0) return 0.0;
  return static_cast<double>(part) / static_cast<double>(whole) * scale;
}

std::optional<std::string> peer_addr_text(const std::optional<network::SocketAddr>& addr) {
  if (!addr) return std::nullopt;
  return addr->to_string();
}

}  // namespace velta::api
