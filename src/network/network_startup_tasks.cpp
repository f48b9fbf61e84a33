#include "network/network_startup_tasks.hpp"

#include <fmt/format.h>

#include "network/peer_manager.hpp"
#include "network/peer_reconnection.hpp"
#include "network/socket_addr.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kStartupTasksLog = "velta_blockchain";

// "host:port", an IPv6 address in brackets.
std::string startup_task_address(const std::string& host, std::uint16_t port) {
  const bool bare_v6 = host.find(':') != std::string::npos && IpAddr::parse(host).has_value();
  return bare_v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

std::vector<node::BootstrapNode> quic_bootstrap_list(const node::NodeConfig& config) {
  std::vector<node::BootstrapNode> list = config.bootstrap_nodes;
  list.insert(list.end(), config.local_peers.begin(), config.local_peers.end());
  return list;
}

runtime::Task<void> quic_bootstrap_task(std::vector<node::BootstrapNode> entries, std::shared_ptr<PeerManager> manager,
                                        ConnectAndHandshake connect) {
  if (entries.empty()) {
    VLOG_INFO(kStartupTasksLog, "No QUIC bootstrap nodes configured.");
    co_return;
  }
  VLOG_INFO(kStartupTasksLog, "Initiating QUIC bootstrap ({} peers)…", entries.size());
  for (const auto& entry : entries) {
    const std::string quic = startup_task_address(entry.ip, entry.quic);
    if (entry.quic == entry.udp) {
      VLOG_WARN(kStartupTasksLog, "Bootstrap node {} uses same port {} for QUIC & UDP – ensure clients dial QUIC port",
                quic, entry.quic);
    }
    auto dialing = connect(quic);
    auto dialed = co_await std::move(dialing);
    if (!dialed) {
      VLOG_WARN(kStartupTasksLog, "Outbound QUIC bootstrap failed {}: {}", quic, dialed.error());
      continue;
    }
    const std::string& peer_id = *dialed;
    VLOG_INFO(kStartupTasksLog, "Outbound QUIC bootstrap success {} (peer_id: {})", quic, peer_id);

    // Host names are not resolved here: such an entry gets no gossip address.
    const auto udp = SocketAddr::parse(startup_task_address(entry.ip, entry.udp));
    if (!udp) continue;
    const auto now = manager->now();
    const bool found = manager->peers().update(peer_id, [&](PeerInfo& p) { p.update_gossip_state(*udp, now); });
    if (found) {
      VLOG_INFO(kStartupTasksLog, "Registered UDP address {} for bootstrap peer {}", udp->to_string(), peer_id);
    } else {
      VLOG_WARN(kStartupTasksLog, "Peer {} not found in peer_manager after successful handshake", peer_id);
    }
  }
  VLOG_INFO(kStartupTasksLog, "QUIC bootstrap phase finished.");
}

runtime::Task<void> bootstrap_connect_task(std::shared_ptr<PeerManager> manager, StorageHandle storage,
                                           std::string peer) {
  auto attempt = reconnect_peer(peer, std::move(manager), std::move(storage));
  auto result = co_await std::move(attempt);
  if (result) {
    VLOG_INFO(kStartupTasksLog, "[BOOTSTRAP CONNECT] Successfully connected to {}", peer);
  } else {
    VLOG_WARN(kStartupTasksLog, "[BOOTSTRAP CONNECT] Failed to connect to {}: {}", peer, result.error());
  }
}

runtime::Task<void> peer_connect_task(std::shared_ptr<PeerManager> manager, StorageHandle storage,
                                      std::string node_id) {
  auto attempt = reconnect_peer(std::move(node_id), std::move(manager), std::move(storage));
  (void)co_await std::move(attempt);
}

}  // namespace velta::network
