#pragma once
// Outbound peer links: from an address text to a QUIC connection whose certificate is pinned,
// whose peer handshake passed, whose pin is bound to the proved node id and which the registry
// and the transport's table of active connections hold (connect_and_handshake). Also the
// registry's dial hook and the start-up's bootstrap connect over the same steps.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/ed25519.hpp"
#include "network/handshake.hpp"
#include "network/network_startup_tasks.hpp"
#include "network/peer_registry_hooks.hpp"
#include "network/pin_store.hpp"
#include "network/quic/quic_endpoint.hpp"
#include "network/quic_connection.hpp"
#include "network/quic_transport.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;

// Connections the outbound connect keeps in the table before it evicts one for a new peer.
inline constexpr std::size_t kMaxPooledConnections = 1024;

// The endpoint outbound connects leave from, or why there is none.
using EndpointSource = std::function<Result<std::shared_ptr<quic::Endpoint>>()>;

// What the outbound connect works with: the transport's table, the registry, this node's
// identity and address, and the handshake's view of the node.
struct QuicOutbound {
  std::shared_ptr<QuicTransport> transport;
  std::shared_ptr<PeerManager> peers;
  // The storage handle: passed to the handshake and to connection registration.
  StorageHandle storage;
  std::shared_ptr<const crypto::Ed25519KeyPair> identity;
  std::string own_id;       // base58 of the identity key; also the label of the node-id binding
  std::string own_address;  // "ip:quic_port"
  std::optional<Hash32> own_cert_hash;
  std::shared_ptr<const HandshakeContext> handshake;
  // Empty: outbound_quic_endpoint().
  EndpointSource endpoint;
  // Null: the process-wide pin cache.
  PinStoreCache* pins = nullptr;
  std::chrono::milliseconds direct_timeout{8'000};
  std::chrono::milliseconds stream_timeout{15'000};
};

// What the connect phase hands to the handshake: the connection and, on a relayed path, the
// bridged stream.
struct OutboundPath {
  std::shared_ptr<QuicConnection> connection;
  std::optional<BiStream> relay_streams;
};

// The peer's node id once the link is up (registered unless relayed or kept out by the
// registry's tie-breaker); else the error text. Failed handshakes count in
// handshake_failures_total, as do connects whose certificate the pin check refused.
runtime::Task<Result<std::string, std::string>> connect_and_handshake(std::shared_ptr<const QuicOutbound> outbound,
                                                                      std::string address);

// The relayed path to `target` after a failed direct attempt. Relays are not dialled yet: the
// failure names the direct reason.
runtime::Task<Result<OutboundPath, std::string>> relay_fallback(std::shared_ptr<const QuicOutbound> outbound,
                                                                SocketAddr target, std::string target_text,
                                                                std::string direct_reason);

// The connection to `address` after its handshake, for callers that keep it themselves;
// relays are not tried yet. A link the registry's tie-breaker keeps out is an error.
runtime::Task<Result<std::shared_ptr<QuicConnection>, std::string>> connect_relay_aware(
    std::shared_ptr<const QuicOutbound> outbound, std::string address);

// Enters `connection` under `peer_id`; a new id finding kMaxPooledConnections or more entries
// first evicts the table's first entry.
void pool_active_connection(ConnectionTable& table, const std::string& peer_id,
                            std::shared_ptr<QuicConnection> connection);

// connect_and_handshake for the start-up's bootstrap dial.
ConnectAndHandshake make_connect_and_handshake(std::shared_ptr<const QuicOutbound> outbound);

using PeerDialer = decltype(PeerRegistryHooks::dial);
// The registry's dial hook: a connection pinned under the address in the "global" pin file
// and the client handshake on it (no transport-certificate binding). `handshake` must outlive
// the hook; `pins` null: the process-wide cache.
PeerDialer make_quic_dialer(std::shared_ptr<const HandshakeContext> handshake, EndpointSource endpoint = {},
                            PinStoreCache* pins = nullptr);

}  // namespace velta::network
