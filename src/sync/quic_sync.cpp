#include "sync/quic_sync.hpp"

#include <fmt/format.h>

#include "network/gossip_codec.hpp"
#include "network/gossip_message.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_http_port.hpp"
#include "network/peer_snapshot.hpp"
#include "network/quic_transport.hpp"
#include "network/singletons.hpp"
#include "network/socket_addr.hpp"
#include "node/node_id.hpp"
#include "runtime/timer.hpp"
#include "sync/peer_probes.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

std::string quic_sync_id8(const std::string& id) { return id.substr(0, 8); }

}  // namespace

std::optional<std::string> peer_id_for_http_address(const std::string& address) {
  auto cache = network::peer_snapshot_cache();
  return peer_id_for_http_address(address, cache.get());
}

std::optional<std::string> peer_id_for_http_address(const std::string& address, network::PeerSnapshotCache* snapshot) {
  const std::string normalized = normalize_peer_address(address);
  const auto colon = normalized.find(':');
  if (colon == std::string::npos || normalized.find(':', colon + 1) != std::string::npos) return std::nullopt;
  const std::string host = normalized.substr(0, colon);
  const auto port = util::parse_unsigned<std::uint16_t>(std::string_view(normalized).substr(colon + 1));
  if (!port || snapshot == nullptr) return std::nullopt;
  auto guard = snapshot->snapshot.try_read();
  if (!guard) return std::nullopt;
  for (const auto& entry : (*guard)->entries) {
    const auto quic = entry.quic_addr ? network::SocketAddr::parse(*entry.quic_addr) : std::nullopt;
    const auto udp = entry.udp_addr ? network::SocketAddr::parse(*entry.udp_addr) : std::nullopt;
    if (entry.advertised_http_port && *entry.advertised_http_port == *port &&
        ((quic && quic->ip.to_string() == host) || (udp && udp->ip.to_string() == host))) {
      return entry.node_id;
    }
    if (quic && quic->ip.to_string() == host && network::http_port_for_peer_port(quic->port) == *port) {
      return entry.node_id;
    }
  }
  return std::nullopt;
}

QuicSyncRoute QuicSyncRoute::process() {
  QuicSyncRoute route;
  route.snapshot = network::peer_snapshot_cache();
  if (auto gossip = network::try_get_gossip_network()) route.transport = gossip->linked_quic_transport();
  return route;
}

runtime::Task<Result<std::vector<blockchain::Block>>> quic_sync_request(std::string peer_id, std::uint64_t from,
                                                                       std::uint64_t to) {
  QuicSyncRoute route = QuicSyncRoute::process();
  auto requesting = quic_sync_request(route.transport, route.sender, std::move(peer_id), from, to);
  co_return co_await std::move(requesting);
}

runtime::Task<Result<std::vector<blockchain::Block>>> quic_sync_request(std::shared_ptr<network::QuicTransport> transport,
                                                                       std::string sender, std::string peer_id,
                                                                       std::uint64_t from, std::uint64_t to) {
  if (!transport) co_return Err(std::string("QUIC transport not initialized"));
  std::shared_ptr<network::QuicConnection> connection;
  {
    auto table = co_await transport->active_connections.read();
    auto it = table->find(peer_id);
    if (it != table->end() && it->second && it->second->is_open()) connection = it->second;
  }
  if (!connection) co_return Err(fmt::format("No active QUIC connection to {}", peer_id));
  if (sender.empty()) sender = node::get_node_id();

  auto opening = connection->open_bi();
  auto opened = co_await runtime::with_timeout(std::move(opening), kQuicSyncOpenTimeout);
  if (!opened) co_return Err(std::string("Timeout opening QUIC bi-stream"));
  if (!*opened) co_return Err(fmt::format("Failed to open QUIC bi-stream: {}", opened->error().to_string()));
  network::BiStream stream = std::move(**opened);

  network::GossipMessage request;
  request.protocol_version = 1;
  request.sender = std::move(sender);
  request.data = network::gossip::RequestBlockRange{from, to};
  request.ttl = 0;
  auto encoded = network::encode_gossip_message(request);
  if (!encoded) co_return Err(fmt::format("Failed to serialize QUIC sync request: {}", encoded.error().message));

  auto writing = stream.send->write_all(*encoded);
  auto written = co_await std::move(writing);
  if (!written) co_return Err(fmt::format("QUIC write error: {}", written.error().to_string()));
  auto finishing = stream.send->finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return Err(fmt::format("QUIC finish error: {}", finished.error().to_string()));

  auto reading = stream.recv->read_to_end(kQuicSyncReplyLimit);
  auto reply = co_await runtime::with_timeout(std::move(reading), kQuicSyncReplyTimeout);
  if (!reply) co_return Err(std::string("Timeout reading QUIC sync response"));
  if (!*reply) co_return Err(fmt::format("QUIC read error: {}", reply->error().to_string()));
  const auto& bytes = **reply;
  if (bytes.empty()) co_return std::vector<blockchain::Block>{};
  auto decoded = network::decode_gossip_message(ByteView(bytes.data(), bytes.size()));
  if (!decoded) co_return Err(fmt::format("Failed to deserialize QUIC sync response: {}", decoded.error().message));
  if (auto* resync = std::get_if<network::gossip::ResyncResponse>(&decoded->data)) co_return std::move(resync->blocks);
  co_return Err(fmt::format("Unexpected QUIC sync response type: {}", network::message_kind_name(decoded->data)));
}

runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer, std::uint64_t from,
                                                                               std::uint64_t to) {
  auto fetching = fetch_blocks_with_fallback(std::move(peer), from, to, QuicSyncRoute::process());
  co_return co_await std::move(fetching);
}

runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer, std::uint64_t from,
                                                                               std::uint64_t to, QuicSyncRoute route) {
  auto fetching = fetch_blocks_by_slot(peer, from, to);
  auto fetched = co_await std::move(fetching);
  if (fetched) co_return std::move(*fetched);
  VLOG_DEBUG(kSyncLogTarget, "⚠️ [HTTP SYNC] DB-backed HTTP fetch failed for {} (slots {}-{}): {}. Trying QUIC fallback.",
             peer, from, to, fetched.error());
  if (auto peer_id = peer_id_for_http_address(peer, route.snapshot.get())) {
    const std::string id8 = quic_sync_id8(*peer_id);
    auto requesting = quic_sync_request(route.transport, route.sender, *peer_id, from, to);
    auto blocks = co_await std::move(requesting);
    if (!blocks) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [QUIC SYNC] Slot-based QUIC fallback failed for {}: {}", id8, blocks.error());
    } else if (blocks->empty()) {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [QUIC SYNC] Slot-based QUIC fallback returned empty for {}", id8);
    } else {
      VLOG_INFO(kSyncLogTarget, "✅ [QUIC SYNC] Got {} blocks (by slot) via QUIC fallback from {} (slots {}-{})",
                blocks->size(), id8, from, to);
      co_return std::move(*blocks);
    }
  }
  co_return Err(fmt::format("Peer {} could not provide blocks over HTTP or QUIC", peer));
}

}  // namespace velta::sync
