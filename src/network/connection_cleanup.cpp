#include "network/connection_cleanup.hpp"

#include "network/peer_manager.hpp"
#include "util/log.hpp"

namespace velta::network {

runtime::Task<bool> cleanup_connection(std::shared_ptr<PeerManager> manager, std::string peer_id,
                                       std::uint64_t connection_identity) {
  bool cleared = false;
  const bool known = manager->peers().update(peer_id, [&](PeerInfo& p) {
    auto* current = p.quic_state && p.quic_state->connection ? p.quic_state->connection.get() : nullptr;
    if (current && current->identity() == connection_identity) {
      p.quic_state->connection.reset();
      cleared = true;
      VLOG_INFO(kPeerManagerLogTarget, "🔌 Cleared selected QUIC connection for {} (connection={}, addr preserved)",
                peer_id, connection_identity);
      return;
    }
    VLOG_DEBUG(kPeerManagerLogTarget, "[connection cleanup] Ignoring stale cleanup for {} connection={} current={}",
               peer_id, connection_identity,
               current ? "Some(" + std::to_string(current->identity()) + ")" : std::string("None"));
  });
  if (!known || !cleared) co_return false;
  auto transport = manager->linked_transport();
  if (!transport) co_return true;
  std::shared_ptr<QuicConnection> dropped;
  {
    auto table = co_await transport->active_connections.write();
    auto it = table->find(peer_id);
    if (it != table->end() && it->second && it->second->identity() == connection_identity) {
      dropped = std::move(it->second);
      table->erase(it);
    }
  }
  co_return true;
}

}  // namespace velta::network
