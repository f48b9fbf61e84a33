#include "network/peer_monitor.hpp"

#include <optional>

#include <fmt/format.h>

#include "network/peer_manager.hpp"
#include "network/quic_outbound.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kMonitorLog = "velta_blockchain::network::quic_transport";

// ["id1", "id2"] with each id cut to 12 characters.
std::string monitor_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", util::char_prefix(ids[i], 12));
  }
  return out + "]";
}

std::optional<SocketAddr> monitor_quic_addr(PeerManager& peers, const std::string& peer_id) {
  std::optional<SocketAddr> addr;
  peers.peers().visit(peer_id, [&](const PeerInfo& p) { addr = p.quic_addr; });
  return addr;
}

runtime::Task<void> sweep_dead_connections(const PeerMonitor& monitor) {
  std::vector<std::string> dead;
  {
    auto table = co_await monitor.transport->active_connections.read();
    for (const auto& [id, connection] : *table) {
      if (connection && connection->close_reason()) dead.push_back(id);
    }
  }
  if (dead.empty()) co_return;
  {
    auto table = co_await monitor.transport->active_connections.write();
    for (const auto& id : dead) table->erase(id);
  }
  VLOG_WARN(kMonitorLog, "🧹 [ZOMBIE SWEEP] Removed {} dead connections from active_connections: {}", dead.size(),
            monitor_id_list(dead));
}

}  // namespace

std::shared_ptr<const PeerMonitor> make_peer_monitor(std::shared_ptr<const QuicOutbound> outbound) {
  auto monitor = std::make_shared<PeerMonitor>();
  monitor->transport = outbound->transport;
  monitor->peers = outbound->peers;
  monitor->own_id = outbound->own_id;
  monitor->connect = [outbound](std::string address) { return connect_relay_aware(outbound, std::move(address)); };
  return monitor;
}

runtime::Task<void> monitor_peers(std::shared_ptr<const PeerMonitor> monitor) {
  for (;;) {
    co_await runtime::sleep(kPeerMonitorPeriod);
    co_await sweep_dead_connections(*monitor);

    std::vector<std::string> candidates;
    monitor->peers->peers().for_each([&](const std::string& id, const PeerInfo& p) {
      if (id != monitor->own_id && p.quic_state) candidates.push_back(id);
    });
    auto missing = std::make_shared<PeerIdSet>();
    std::size_t count = 0;
    {
      auto table = co_await monitor->transport->active_connections.read();
      auto ids = co_await missing->write();
      for (auto& id : candidates) {
        if (!table->contains(id)) ids->insert(std::move(id));
      }
      count = ids->size();
    }
    if (count == 0) continue;
    VLOG_WARN(kMonitorLog, "🔁 Attempting to reconnect to {} peers", count);
    co_await reconnect_peers(monitor, std::move(missing));
  }
}

runtime::Task<std::vector<std::string>> reconnect_peers(std::shared_ptr<const PeerMonitor> monitor,
                                                        std::shared_ptr<PeerIdSet> ids) {
  std::set<std::string> copy;
  {
    auto guard = co_await ids->read();
    copy = *guard;
  }
  std::vector<std::string> failed;
  for (const auto& id : copy) {
    if (!monitor_quic_addr(*monitor->peers, id)) {
      VLOG_WARN(kMonitorLog, "Skipping peer {} during reconnect: no QUIC address known. Will not attempt QUIC connect.",
                id);
      continue;
    }
    if (!co_await reconnect_peer_with_attempts(monitor, id, kReconnectAttemptsPerPeer)) failed.push_back(id);
  }
  co_return failed;
}

runtime::Task<bool> reconnect_peer_with_attempts(std::shared_ptr<const PeerMonitor> monitor, std::string peer_id,
                                                 int attempts) {
  if (peer_id == monitor->own_id) {
    VLOG_DEBUG(kMonitorLog, "🔁 Skipping reconnect for self ({}).", peer_id);
    co_return true;
  }
  const auto addr = monitor_quic_addr(*monitor->peers, peer_id);
  if (!addr) {
    VLOG_WARN(kMonitorLog, "No QUIC address found for peer {}. Skipping QUIC connection.", peer_id);
    co_return false;
  }
  bool dead = false;
  {
    auto table = co_await monitor->transport->active_connections.read();
    auto it = table->find(peer_id);
    if (it != table->end()) {
      auto reason = it->second ? it->second->close_reason() : std::optional<std::string>("no connection");
      if (!reason) {
        VLOG_DEBUG(kMonitorLog, "🔁 Skipping reconnect for {}, already connected.", peer_id);
        co_return true;
      }
      VLOG_INFO(kMonitorLog, "🧹 [ZOMBIE FIX] Existing connection for {} is dead (close_reason={}), will reconnect",
                peer_id, *reason);
      dead = true;
    }
  }
  if (dead) {
    auto table = co_await monitor->transport->active_connections.write();
    table->erase(peer_id);
  }

  const std::string address = addr->to_string();
  auto pause = std::chrono::seconds(1);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    VLOG_INFO(kMonitorLog, "🔄 Connecting to peer {} at {} (Attempt {}/{})", peer_id, address, attempt, attempts);
    auto connected = co_await monitor->connect(address);
    if (connected) {
      {
        auto table = co_await monitor->transport->active_connections.write();
        table->insert_or_assign(peer_id, std::move(*connected));
      }
      VLOG_INFO(kMonitorLog, "✅ Connected to peer {} at {}", peer_id, address);
      co_return true;
    }
    VLOG_WARN(kMonitorLog, "⚠️ Connection failed to {} at {}: {}", peer_id, address, connected.error());
    if (attempt < attempts) {
      VLOG_INFO(kMonitorLog, "⏳ Retrying in {}s...", pause.count());
      co_await runtime::sleep(pause);
      pause *= 2;
    }
  }
  co_return false;
}

}  // namespace velta::network
