#pragma once
// The UDP half of the network services stage, after the QUIC bring-up: with a QUIC listener,
// the gossip socket (without it start-up ends), the start-up hello to the bootstrap peers
// unless the node runs QUIC-only, then the UDP gossip listener, the QUIC bootstrap, the
// periodic peer discovery and the port status line; with or without one, the identity audit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "genesis/validator_set.hpp"
#include "network/network_startup_tasks.hpp"
#include "node/config.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::runtime {
class TaskGroup;
}
namespace velta::network {
class PeerManager;
struct PeerDiscoveryPass;
class UdpReceiver;
class UdpSocket;
struct HandshakeContext;
}  // namespace velta::network
namespace velta::storage {
class Store;
}

namespace velta::startup {

inline constexpr auto kPeerDiscoveryPeriod = std::chrono::seconds(30);
inline constexpr auto kPortStatusPeriod = std::chrono::seconds(60);

// One discover-and-connect pass: its reason ("startup" or "periodic") and its number.
using DiscoveryPass = std::function<runtime::Task<void>(std::string reason, std::uint64_t pass)>;

// Pass 0 ("startup") at once, then a "periodic" pass on every tick of a 30 s interval whose
// first tick fires at once; missed ticks fire back to back. Never ends.
runtime::Task<void> peer_discovery_task(DiscoveryPass pass);

// The port status line on every tick of a 60 s interval (first tick at once). Never ends.
runtime::Task<void> port_status_task(std::uint16_t quic_port, std::uint16_t udp_port);

// Its line, then the receive loop of `receiver` on `socket`.
runtime::Task<void> udp_gossip_listener_task(std::shared_ptr<network::UdpReceiver> receiver,
                                             std::shared_ptr<network::UdpSocket> socket, std::uint16_t port);

struct UdpStartupInputs {
  bool quic_listener_started = false;
  std::string advertised_address;  // "ip:port"; its IP is the hello IP
  std::uint16_t gossip_udp_port = 0;
  std::uint16_t quic_port = 0;
  std::string node_id;  // get_node_id
};

// What the bring-up calls; tests give their own.
struct UdpStartupServices {
  // The shared Asio socket over the gossip socket, or why there is none.
  std::function<Result<std::shared_ptr<network::UdpSocket>>()> socket;
  std::function<bool()> udp_allowed;  // VELTA_ALLOW_UDP_GOSSIP
  // The start-up hello to the bootstrap peers (load_bootstrap_peers).
  std::function<runtime::Task<Status>(std::shared_ptr<network::UdpSocket>)> send_hello;
  // The listener's public IP; an error falls back to 127.0.0.1.
  std::function<runtime::Task<Result<std::string>>()> public_address;
  // The receive path handed to the listener, given the public IP.
  std::function<std::shared_ptr<network::UdpReceiver>(std::string public_ip)> receiver;
  // The QUIC bootstrap over the configured peers; empty: none.
  std::function<runtime::Task<void>()> quic_bootstrap;
  DiscoveryPass discovery_pass;
  // Does the database hold the column family of this name?
  std::function<bool(std::string_view)> has_column_family;
};

// The running node's handles its UDP services are built over.
struct NodeUdpBindings {
  std::shared_ptr<network::PeerManager> peer_manager;
  std::shared_ptr<storage::Store> db;
  std::shared_ptr<const node::NodeConfig> config;
  std::optional<std::string> config_path;  // the --config path
  network::ConnectAndHandshake bootstrap_connect;  // empty: no QUIC bootstrap
  std::shared_ptr<const network::PeerDiscoveryPass> discovery_pass;  // null: passes do nothing
  std::function<bool(runtime::Task<void>)> spawn;  // background tasks (the hello's dials)
  // The handshake's view of the node, for the admission of connections the hello dials; null:
  // those connections are not admitted.
  std::shared_ptr<const network::HandshakeContext> handshake;
  boost::asio::any_io_executor executor;           // of the socket and the receive path
};

// The node's UDP services: the shared socket over the bound gossip socket, the start-up hello,
// the public address, the receive path with the hello handler (whose dials run the new-
// connection admission), the QUIC bootstrap over the
// configured peers and the column-family lookup of the database.
UdpStartupServices node_udp_startup_services(NodeUdpBindings bindings);

// The UDP bring-up (only when the QUIC listener started) and the identity audit, with their
// lines; tasks go to `services`. The one error is a missing gossip socket: "UDP socket bind
// failed: {}".
runtime::Task<Status> bring_up_udp_gossip(UdpStartupInputs inputs, UdpStartupServices network_services,
                                          runtime::TaskGroup& services);

}  // namespace velta::startup
