#pragma once
// The inbound side of a peer connection once its TLS handshake is done: the peer handshake on
// the first bidirectional stream (the whole wait for it bounded), the binding of the peer's pin
// to its node id, registration with the peer registry and the transport's table, the score
// reward, the validator announcement, and then the two stream loops: unidirectional streams
// (quic_uni_streams.hpp) and bidirectional requests, each request handed to the bi-stream
// handler that start-up supplies.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "network/handshake.hpp"
#include "network/quic_connection.hpp"
#include "network/quic_listener.hpp"
#include "network/quic_uni_streams.hpp"
#include "runtime/task.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::network {

// One bidirectional stream that an authenticated inbound peer opened.
struct BiStreamRequest {
  std::string peer_id;
  std::shared_ptr<QuicConnection> connection;
  BiStream stream;
  std::string own_ip;  // this node's IP address as text
  std::uint16_t own_quic_port = 0;
};
// Answers one request; every request runs in a task of its own.
using BiStreamHandler = std::function<runtime::Task<void>(BiStreamRequest)>;

struct InboundLimits {
  // Covers the wait for the first bidirectional stream and the peer handshake on it.
  runtime::Duration handshake = std::chrono::seconds(60);
  // Request tasks one connection may have running; a stream beyond them is dropped.
  std::size_t max_bi_stream_tasks = 128;
  UniStreamLimits uni;
};

struct InboundHandlerOptions {
  std::shared_ptr<const crypto::Ed25519KeyPair> identity;
  std::shared_ptr<PeerManager> peers;
  StorageHandle storage;
  std::shared_ptr<const HandshakeContext> handshake;
  // SHA-256 of this node's own transport certificate.
  std::optional<Bytes32> own_cert_hash;
  // The pin file label of the node-id binding: the transport's node id.
  std::string binding_label = "unknown";
  // Null: the process-wide pin cache.
  PinStoreCache* pins = nullptr;
  // Unset: bidirectional streams after the handshake are dropped.
  BiStreamHandler bi_stream_handler;
  // The kind handlers of unidirectional streams; null: handled kinds are dropped.
  std::shared_ptr<const UniStreamServices> uni_services;
  // Null: config_or_default().
  std::shared_ptr<const node::NodeConfig> config;
  // This node's stake for the announcement: the authoritative stake when non-zero, else the
  // genesis stake, else 0. Unset: 0.
  std::function<runtime::Task<std::uint64_t>(std::string own_id)> own_stake;
  // Nullopt: the network's cluster identifier.
  std::optional<std::array<std::uint8_t, 32>> cluster_id;
  InboundLimits limits;
};

// The announcement role: NODE_TYPE when set (also empty), else the configured role, else
// "validator".
std::string announcement_role(const std::optional<std::string>& node_type_env,
                              const std::optional<std::string>& configured_role);

struct AnnouncementCheck {
  std::string role;
  bool is_validator = false;
  bool disable_consensus = false;
  std::uint64_t stake = 0;
  std::uint64_t min_stake = 0;
};
// Consensus on, a validator, role "validator" in any case, and a non-zero stake of at least
// the minimum.
bool announcement_eligible(const AnnouncementCheck& check);

// handle_connection: runs until the connection ends or one of the handshake-phase exits
// (which close the connection: 2 "stream accept error", 1 "handshake timeout", 1 "handshake
// failed", 1 "identity binding failed"). Returns after both stream loops have ended.
runtime::Task<void> handle_connection(std::shared_ptr<QuicConnection> connection, ListenerAddress local,
                                      std::shared_ptr<const InboundHandlerOptions> options);

// The listener hook that runs handle_connection with `options`.
InboundHandler inbound_connection_handler(std::shared_ptr<const InboundHandlerOptions> options);

}  // namespace velta::network
