#include "network/peer_maintenance.hpp"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "network/peer_manager.hpp"
#include "network/peer_reconnection.hpp"
#include "node/config.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kMaintenanceLog = kPeerManagerLogTarget;

bool has_live_connection(const PeerInfo& p) {
  return p.quic_state && p.quic_state->connection && !p.quic_state->connection->close_reason();
}

std::int64_t silence_secs(const PeerInfo& p, PeerClock::time_point now) {
  const auto seen = p.last_seen();
  return now > seen ? std::chrono::duration_cast<std::chrono::seconds>(now - seen).count() : 0;
}

}  // namespace

bool is_protected_peer(std::string_view peer_id, const PeerInfo& record, const std::set<std::string>& bootstrap_ips) {
  if (peer_id.starts_with("bootstrap_")) return true;
  const auto& addr = record.quic_addr ? record.quic_addr : record.udp_addr;
  return addr && bootstrap_ips.contains(addr->ip.to_string());
}

void run_peer_maintenance_cycle(const std::shared_ptr<PeerManager>& manager, const StorageHandle& storage) {
  const std::string own = manager->own_node_id();
  std::set<std::string> bootstrap_ips;
  if (manager->config()) {
    for (const auto& node : manager->config()->bootstrap_nodes) bootstrap_ips.insert(node.ip);
  }
  auto& peers = manager->peers();
  const auto now = manager->now();

  std::vector<std::string> evict;
  peers.for_each([&](const std::string& id, const PeerInfo& p) {
    if (id != own && !is_protected_peer(id, p, bootstrap_ips) && !has_live_connection(p) &&
        silence_secs(p, now) > kMaxSilenceSecs) {
      evict.push_back(id);
    }
  });
  if (!evict.empty()) {
    for (const auto& id : evict) {
      std::int64_t silence = 0;
      peers.visit(id, [&](const PeerInfo& p) { silence = silence_secs(p, now); });
      VLOG_WARN(kMaintenanceLog,
                "🗑️ [PEER-EVICT] Dynamic peer {} silent {}s — evicted. Re-admits automatically on next gossip Hello.",
                util::char_prefix(id, 8), silence);
      manager->remove_peer(id);
      manager->reconnects().forget(id);
    }
    VLOG_INFO(kMaintenanceLog, "🗑️ [PEER-EVICT] Evicted {} dynamic peer(s). Active peers: {}", evict.size(),
              peers.size());
  }

  std::vector<std::string> reconnect;
  peers.for_each([&](const std::string& id, const PeerInfo& p) {
    if (id != own && is_protected_peer(id, p, bootstrap_ips) && !has_live_connection(p)) reconnect.push_back(id);
  });
  if (!reconnect.empty()) {
    VLOG_INFO(kMaintenanceLog, "[Maint] {} bootstrap peer(s) disconnected — scheduling reconnect...", reconnect.size());
    for (auto& id : reconnect) schedule_reconnect(std::move(id), manager, storage);
  }
}

runtime::Task<void> peer_maintenance_loop(std::shared_ptr<PeerManager> manager, StorageHandle storage) {
  VLOG_INFO(kMaintenanceLog, "🚀 Peer maintenance loop started.");
  runtime::Interval interval(co_await boost::asio::this_coro::executor, kPeerMaintenancePeriod,
                             runtime::MissedTicks::burst);
  for (;;) {
    co_await interval.tick();
    run_peer_maintenance_cycle(manager, storage);
  }
}

}  // namespace velta::network
