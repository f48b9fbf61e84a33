#pragma once
// The QUIC half of the network services stage: the discovery thread, the node's QUIC endpoint,
// the QuicTransport published process-wide and linked into the gossip network, the peer
// monitor, the broadcast cache updater, the peer maintenance loop and the accept loop, in this
// order. A listener that cannot start leaves the node without inbound QUIC; start-up goes on.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "crypto/ed25519.hpp"
#include "network/network_startup_tasks.hpp"
#include "network/peer_discovery_pass.hpp"
#include "network/quic/quic_endpoint.hpp"
#include "network/quic_listener.hpp"
#include "network/quic_transport.hpp"
#include "network/socket_addr.hpp"
#include "node/config.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "startup/quic_stream_services.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::runtime {
class TaskGroup;
}
namespace velta::network {
class GossipNetworkGDP;
class PeerManager;
class QuicGossipHandler;
struct HandshakeContext;
}  // namespace velta::network
namespace velta::blockchain {
class Blockchain;
}

namespace velta::startup {

// Runs `task` once the caller has yielded. A task group may start a task inline while it holds
// its own lock, so a task that spawns into the same group before its first suspension must be
// started through this.
runtime::Task<void> start_after_yield(runtime::Task<void> task);

// What the discovery thread is handed.
struct DiscoveryBundle {
  std::shared_ptr<network::PeerManager> peer_manager;
  std::shared_ptr<const node::NodeConfig> config;
  std::string advertised_ip;
  std::uint16_t udp_port = 0;
};

// Starts a thread and detaches it; throws std::system_error when the thread cannot be created.
using ThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

// Starts the discovery thread (its own single-threaded runtime) and logs that it was spawned;
// an error when the thread cannot be created.
Status start_discovery_thread(DiscoveryBundle bundle, const ThreadStarter& start = start_detached_thread);

// The transport's local IP: `node_ip` when it is an IP address literal, else 127.0.0.1.
network::IpAddr transport_local_ip(const std::optional<std::string>& node_ip);

// The process-wide slots the bring-up fills once: the listening endpoint and the transport.
// Each setter is false (and keeps the first value) when its slot is filled already.
bool publish_quic_endpoint(std::shared_ptr<network::quic::Endpoint> endpoint);
std::shared_ptr<network::quic::Endpoint> published_quic_endpoint();
bool set_global_quic_transport(std::shared_ptr<network::QuicTransport> transport);
std::shared_ptr<network::QuicTransport> global_quic_transport();

struct QuicStartupInputs {
  std::shared_ptr<const node::NodeConfig> config;
  std::shared_ptr<network::PeerManager> peer_manager;
  std::shared_ptr<network::GossipNetworkGDP> gossip;
  std::string quic_bind_address;  // bind IP and the QUIC port, "ip:port"
  std::string tls_cert_path;
  std::string tls_key_path;
  std::optional<Hash32> tls_cert_fingerprint;
  std::uint16_t gossip_udp_port = 0;
};

// The network services the bring-up starts; tests give their own. The last three are made
// for the transport once it is built.
struct QuicStartupServices {
  using Listen = std::function<runtime::Task<Result<std::shared_ptr<network::quic::Endpoint>>>(
      std::string cert_path, std::string key_path, std::string bind_address)>;
  using Transport = std::shared_ptr<network::QuicTransport>;
  Listen listen;
  // Runs on every established inbound connection.
  std::function<network::InboundHandler(Transport)> inbound_handler;
  // The peer monitor; empty: none is started.
  std::function<runtime::Task<void>(Transport)> monitor_peers;
  // Dials an address and runs the handshake, for the QUIC bootstrap; empty: no bootstrap.
  std::function<network::ConnectAndHandshake(Transport)> bootstrap_connect;
  // The discover-and-connect pass over the transport; empty: none.
  std::function<std::shared_ptr<const network::PeerDiscoveryPass>(Transport)> discovery_pass;
};

// The running node's handles that its QUIC services are built over.
struct NodeQuicBindings {
  std::shared_ptr<network::PeerManager> peer_manager;
  std::shared_ptr<const crypto::Ed25519KeyPair> identity;
  std::string node_id;  // base58 of the identity's public key
  std::shared_ptr<const node::NodeConfig> config;
  std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain;
  std::optional<Hash32> cert_fingerprint;
  std::shared_ptr<const network::HandshakeContext> handshake;
  // The bounded group of the gossip hand-off of bi-stream requests.
  std::shared_ptr<runtime::TaskGroup> gossip_tasks;
  // The gossip handled off bi-streams; null: handed-off messages are dropped.
  std::shared_ptr<network::QuicGossipHandler> quic_gossip;
  // Where received proposals and blocks go.
  ProposedBlockIntake handle_proposed_block = proposed_block_intake_stand_in;
  QuicBlockDelivery deliver_quic_block = quic_block_delivery_stand_in;
};

// The node's QUIC services: the unified endpoint on `endpoint_executor` with the
// "server_outbound" client configuration, registered for outbound connects; the inbound handler
// with the bi-stream request handler and the handlers of the message kinds (their per-message
// tasks in a bounded group on `endpoint_executor`); the peer monitor; the bootstrap's connect
// and handshake.
QuicStartupServices node_quic_services(NodeQuicBindings bindings, boost::asio::any_io_executor endpoint_executor);

struct QuicBringUp {
  std::shared_ptr<network::quic::Endpoint> endpoint;    // null when the listener failed
  std::shared_ptr<network::QuicTransport> transport;  // null when the listener failed
  // The discover-and-connect pass the periodic peer discovery runs; null without a listener.
  std::shared_ptr<const network::PeerDiscoveryPass> discovery_pass;
  // The QUIC bootstrap's connect over the transport (the UDP bring-up starts the bootstrap);
  // empty when the listener failed or the services have none.
  network::ConnectAndHandshake bootstrap_connect;
};

// The listener, the endpoint slot, the transport with its publication and link, the monitor,
// the cache updater, the maintenance loop and the accept loop, each with its line. Tasks go to
// `services`.
runtime::Task<QuicBringUp> bring_up_quic(QuicStartupInputs inputs, QuicStartupServices network_services,
                                         runtime::TaskGroup& services);

}  // namespace velta::startup
