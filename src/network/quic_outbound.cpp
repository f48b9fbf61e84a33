#include "network/quic_outbound.hpp"

#include <mutex>

#include <fmt/format.h>

#include "metrics/metrics.hpp"
#include "network/peer_admission.hpp"
#include "network/peer_manager.hpp"
#include "network/quic_client.hpp"
#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kOutboundLog = kQuicClientLogTarget;

// What the certificate check of one connect saw: the accepted certificate's digest, or that it
// refused the certificate.
struct SeenCertificate {
  std::mutex mutex;
  std::optional<Hash32> accepted;
  bool refused = false;
};

quic::ClientConfig observe_certificate(quic::ClientConfig config, std::shared_ptr<SeenCertificate> seen) {
  config.verifier = [inner = std::move(config.verifier), seen](const quic::PeerCertificate& certificate) {
    auto refusal = inner ? inner(certificate) : std::nullopt;
    std::lock_guard lock(seen->mutex);
    if (refusal) {
      seen->refused = true;
    } else {
      seen->accepted = certificate.sha256;
    }
    return refusal;
  };
  return config;
}

Result<std::shared_ptr<quic::Endpoint>> outbound_endpoint_of(const EndpointSource& source) {
  if (source) return source();
  return outbound_quic_endpoint();
}

// A connect the endpoint refuses before sending anything: it cannot reach the address family.
std::optional<std::string> unreachable_family(const quic::Endpoint& endpoint, const SocketAddr& remote) {
  const SocketAddr local = endpoint.local_address();
  if (local.ip.is_v4() == remote.ip.is_v4()) return std::nullopt;
  return fmt::format("cannot reach {} from {}", remote.to_string(), local.to_string());
}

struct OutboundLink {
  std::string node_id;
  std::shared_ptr<QuicConnection> connection;
  bool registered = false;
};

runtime::Task<Result<OutboundLink, std::string>> outbound_link(std::shared_ptr<const QuicOutbound> outbound,
                                                               std::string address) {
  auto parsed = parse_socket_addr(address);
  if (!parsed) co_return Err(fmt::format("❌ Invalid QUIC address '{}': {}", address, parsed.error()));
  const SocketAddr peer = *parsed;
  const std::string peer_text = peer.to_string();
  VLOG_DEBUG(kOutboundLog, "[connect_and_handshake] Attempting QUIC connect to {}", peer_text);
  PinStoreCache& pins = outbound->pins ? *outbound->pins : pin_store_cache();

  auto config = setup_client(peer_text, pins);
  if (!config) co_return Err(fmt::format("❌ QUIC endpoint connection error: {}", config.error()));
  auto seen = std::make_shared<SeenCertificate>();
  auto endpoint = outbound_endpoint_of(outbound->endpoint);
  if (!endpoint) co_return Err(fmt::format("❌ QUIC endpoint connection error: {}", endpoint.error()));
  if (auto refused = unreachable_family(**endpoint, peer)) {
    co_return Err(fmt::format("❌ QUIC endpoint connection error: {}", *refused));
  }

  auto connecting = (*endpoint)->connect(peer, peer.ip.to_string(), observe_certificate(std::move(*config), seen));
  auto connected = co_await runtime::with_timeout(std::move(connecting), outbound->direct_timeout);
  OutboundPath path;
  if (connected && *connected) {
    mark_relay_routed(peer, false);
    path.connection = std::move(**connected);
  } else {
    std::string reason = "direct QUIC timed out";
    if (connected) {
      const ConnectionError& error = connected->error();
      if (error.kind == ConnectionErrorKind::LocallyClosed) {
        co_return Err(fmt::format("❌ QUIC endpoint connection error: {}", error.to_string()));
      }
      std::lock_guard lock(seen->mutex);
      // The certificate check refused the server: a failed TLS handshake.
      if (seen->refused) metrics::metric_cells().handshake_failures_total.add();
      reason = error.reason.empty() ? error.to_string() : error.reason;
    }
    VLOG_WARN(kOutboundLog, "🔀 Direct QUIC to {} failed ({}), trying relay", address, reason);
    auto relayed = co_await relay_fallback(outbound, peer, address, reason);
    if (!relayed) co_return Err(std::move(relayed.error()));
    path = std::move(*relayed);
  }
  const bool relayed = path.relay_streams.has_value();
  VLOG_INFO(kOutboundLog, "🔗 QUIC connection to {} (remote={}, relay={})", address,
            path.connection->remote_address().to_string(), relayed);

  BiStream stream;
  if (relayed) {
    stream = std::move(*path.relay_streams);
  } else {
    auto opened = co_await runtime::with_timeout(path.connection->open_bi(), outbound->stream_timeout);
    if (!opened) co_return Err(fmt::format("⏱️ Timed out opening handshake stream to {}", address));
    if (!*opened) {
      co_return Err(fmt::format("❌ Failed to open stream to {}: {}", address, opened->error().to_string()));
    }
    stream = std::move(**opened);
  }

  std::optional<Hash32> peer_cert_hash;
  {
    std::lock_guard lock(seen->mutex);
    if (!relayed) peer_cert_hash = seen->accepted;
  }
  HandshakeClientArgs args;
  if (!outbound->own_address.empty()) args.advertised_quic_addr = outbound->own_address;
  args.peer_addr = peer;
  args.send = std::move(stream.send);
  args.recv = std::make_shared<RecvSlot>(std::move(stream.recv));
  args.identity = outbound->identity;
  args.peers = outbound->peers;
  args.storage = outbound->storage;
  args.local_cert_hash = outbound->own_cert_hash;
  args.observed_peer_cert_hash = peer_cert_hash;
  auto handshake = co_await handshake_client(std::move(args), outbound->handshake);
  if (!handshake) {
    metrics::metric_cells().handshake_failures_total.add();
    co_return Err(fmt::format("❌ Handshake with {} failed: {}", address, handshake.error()));
  }
  const std::string node_id = util::base58_encode(handshake->node_pubkey);

  if (auto bound = bind_node_id(outbound->own_id, peer_text, node_id, pins); !bound) {
    co_return Err(std::move(bound.error()));
  }
  VLOG_INFO(kOutboundLog, "🤝 ✅ Successful handshake with {} (ID: {})", address, node_id);

  if (is_relay_routed(peer)) {
    VLOG_INFO(kOutboundLog,
              "🔀 [RELAY] Handshake for {} routed through relay — not registering as direct QUIC peer", node_id);
    co_return OutboundLink{node_id, nullptr, false};
  }
  auto registering = register_connection(outbound->peers, outbound->storage, node_id, peer, path.connection, false);
  if (!co_await std::move(registering)) {
    VLOG_DEBUG(kOutboundLog, "Tie-breaker kept the selected connection for {}; skipping duplicate registration",
               node_id);
    co_return OutboundLink{node_id, nullptr, false};
  }
  VLOG_INFO(kOutboundLog, "PeerManager updated for {}", node_id);
  {
    auto table = co_await outbound->transport->active_connections.write();
    pool_active_connection(*table, node_id, path.connection);
  }
  VLOG_INFO(kOutboundLog, "🔗 [QUIC] Registered active connection for {}", node_id);
  co_return OutboundLink{node_id, std::move(path.connection), true};
}

}  // namespace

void pool_active_connection(ConnectionTable& table, const std::string& peer_id,
                            std::shared_ptr<QuicConnection> connection) {
  if (table.size() >= kMaxPooledConnections && !table.contains(peer_id)) {
    auto first = table.begin();
    VLOG_INFO(kOutboundLog, "🗑️ [QUIC] Evicting connection {} to make room", util::char_prefix(first->first, 8));
    table.erase(first);
  }
  table.insert_or_assign(peer_id, std::move(connection));
}

runtime::Task<Result<OutboundPath, std::string>> relay_fallback(std::shared_ptr<const QuicOutbound>, SocketAddr,
                                                                std::string target_text, std::string direct_reason) {
  co_return Err(fmt::format("❌ QUIC to {} failed: {} (no relay peer)", target_text, direct_reason));
}

runtime::Task<Result<std::string, std::string>> connect_and_handshake(std::shared_ptr<const QuicOutbound> outbound,
                                                                      std::string address) {
  auto link = co_await outbound_link(std::move(outbound), std::move(address));
  if (!link) co_return Err(std::move(link.error()));
  co_return std::move(link->node_id);
}

runtime::Task<Result<std::shared_ptr<QuicConnection>, std::string>> connect_relay_aware(
    std::shared_ptr<const QuicOutbound> outbound, std::string address) {
  auto link = co_await outbound_link(std::move(outbound), address);
  if (!link) co_return Err(std::move(link.error()));
  if (!link->registered) {
    co_return Err(fmt::format("Connection to {} was rejected by the deterministic tie-breaker", address));
  }
  co_return std::move(link->connection);
}

ConnectAndHandshake make_connect_and_handshake(std::shared_ptr<const QuicOutbound> outbound) {
  return [outbound = std::move(outbound)](std::string address) {
    return connect_and_handshake(outbound, std::move(address));
  };
}

namespace {

runtime::Task<Result<DialedPeer, std::string>> quic_dial(std::shared_ptr<const HandshakeContext> handshake,
                                                         EndpointSource endpoint_source, PinStoreCache* pins,
                                                         std::shared_ptr<PeerManager> manager, StorageHandle storage,
                                                         std::string peer_id, SocketAddr addr) {
  PinStoreCache& cache = pins ? *pins : pin_store_cache();
  auto config = setup_client(addr.to_string(), cache);
  if (!config) config = setup_labelled_client("reconnect", cache);
  if (!config) co_return Err(fmt::format("Failed to setup client config for {}: {}", peer_id, config.error()));
  auto endpoint = outbound_endpoint_of(endpoint_source);
  if (!endpoint) co_return Err(fmt::format("Connect-setup failed for {}: {}", peer_id, endpoint.error()));
  if (auto refused = unreachable_family(**endpoint, addr)) {
    co_return Err(fmt::format("Connect-setup failed for {}: {}", peer_id, *refused));
  }
  if (!manager->identity()) co_return Err(fmt::format("Connect-setup failed for {}: no node identity", peer_id));
  auto connected = co_await (*endpoint)->connect(addr, addr.ip.to_string(), std::move(*config));
  if (!connected) {
    const ConnectionError& error = connected.error();
    if (error.kind == ConnectionErrorKind::LocallyClosed) {
      co_return Err(fmt::format("Connect-setup failed for {}: {}", peer_id, error.to_string()));
    }
    co_return Err(fmt::format("QUIC reconnect to {} failed: {}", peer_id, error.to_string()));
  }
  auto connection = std::move(*connected);
  auto stream = co_await connection->open_bi();
  if (!stream) co_return Err(fmt::format("Failed to open stream for handshake: {}", stream.error().to_string()));
  HandshakeClientArgs args;
  args.peer_addr = addr;
  args.send = std::move(stream->send);
  args.recv = std::make_shared<RecvSlot>(std::move(stream->recv));
  args.identity = manager->identity();
  args.peers = manager;
  args.storage = std::move(storage);
  auto response = co_await handshake_client(std::move(args), handshake);
  if (!response) co_return Err(std::move(response.error()));
  co_return DialedPeer{std::move(connection), util::base58_encode(response->node_pubkey)};
}

}  // namespace

PeerDialer make_quic_dialer(std::shared_ptr<const HandshakeContext> handshake, EndpointSource endpoint,
                            PinStoreCache* pins) {
  return [handshake = std::move(handshake), endpoint = std::move(endpoint), pins](
             std::shared_ptr<PeerManager> manager, StorageHandle storage, std::string peer_id, SocketAddr addr) {
    return quic_dial(handshake, endpoint, pins, std::move(manager), std::move(storage), std::move(peer_id), addr);
  };
}

}  // namespace velta::network
