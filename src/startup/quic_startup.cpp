#include "startup/quic_startup.hpp"

#include "network/quic_gossip.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blockchain/state/chain_state.hpp"
#include "network/gossip_network.hpp"
#include "network/gossip_socket.hpp"
#include "network/handshake.hpp"
#include "network/peer_maintenance.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_monitor.hpp"
#include "network/quic_bi_stream.hpp"
#include "network/quic_client.hpp"
#include "network/quic_inbound_handler.hpp"
#include "network/quic_outbound.hpp"
#include "network/quic_server_endpoint.hpp"
#include "runtime/task_group.hpp"
#include "util/log.hpp"
#include "validator/liveness.hpp"

namespace velta::startup {
namespace {

constexpr const char* kQuicStartupLog = "velta_blockchain";

template <class T>
struct QuicStartupSlot {
  std::mutex mutex;
  std::shared_ptr<T> value;

  bool set(std::shared_ptr<T> given) {
    std::lock_guard lock(mutex);
    if (value) return false;
    value = std::move(given);
    return true;
  }
  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

QuicStartupSlot<network::quic::Endpoint>& quic_endpoint_slot() {
  static QuicStartupSlot<network::quic::Endpoint> slot;
  return slot;
}

QuicStartupSlot<network::QuicTransport>& quic_transport_slot() {
  static QuicStartupSlot<network::QuicTransport> slot;
  return slot;
}

// STAND-IN: the discovery loop (DHT and peer exchange) does not exist yet; the thread's
// runtime runs this and ends.
runtime::Task<void> discovery_loop_stand_in(DiscoveryBundle bundle) {
  VLOG_INFO(kQuicStartupLog, "🌐 [DISCOVERY] Peer discovery loop not available (udp_port={}, advertised_ip={}); "
            "discovery thread ends", bundle.udp_port, bundle.advertised_ip);
  co_return;
}

// The thread's body: a single-threaded runtime of its own that runs the discovery loop.
void discovery_thread_main(DiscoveryBundle bundle) {
  try {
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, discovery_loop_stand_in(std::move(bundle)), boost::asio::detached);
    io.run();
  } catch (const std::exception& e) {
    VLOG_ERROR(kQuicStartupLog, "discovery thread rt: {}", e.what());
  }
}

void spawn_quic_task(runtime::TaskGroup& services, runtime::Task<void> task, std::string_view name) {
  if (!services.try_spawn(start_after_yield(std::move(task)))) {
    VLOG_ERROR(kQuicStartupLog, "{} task could not be started", name);
  }
}

// SERVER_ENDPOINT of the process-wide outbound endpoints; false when it was set already (or
// there are none).
bool register_node_server_endpoint(std::shared_ptr<network::quic::Endpoint> endpoint) {
  auto* endpoints = network::outbound_endpoints();
  if (endpoints == nullptr || endpoints->server_endpoint()) return false;
  endpoints->register_server_endpoint(std::move(endpoint));
  return true;
}

runtime::Task<Result<std::shared_ptr<network::quic::Endpoint>>> node_quic_listen(boost::asio::any_io_executor executor,
                                                                                 std::string cert, std::string key,
                                                                                 std::string bind) {
  auto client = network::setup_labelled_client("server_outbound");
  if (!client) co_return Err(std::move(client).error());
  auto listening = network::listen_for_peers_quic(std::move(executor), std::move(cert), std::move(key),
                                                  std::move(bind), std::move(*client), register_node_server_endpoint);
  co_return co_await std::move(listening);
}

// One bi-stream request of an inbound peer, served over the node's chain and registry.
runtime::Task<void> node_bi_stream_request(std::shared_ptr<const NodeQuicBindings> node,
                                           std::shared_ptr<const network::BiStreamServices> services,
                                           network::BiStreamRequest request) {
  auto context = std::make_shared<network::BiStreamContext>();
  context->peer_id = std::move(request.peer_id);
  context->connection = std::move(request.connection);
  context->registry = node->peer_manager;
  context->mark_validator_seen = [](crypto::Ed25519PublicKey key) { return validator::mark_validator_seen(key); };
  context->latest_index = [chain = node->chain]() -> runtime::Task<std::uint64_t> {
    if (!chain) co_return 0;
    auto guard = co_await chain->read();
    co_return guard->chain.empty() ? 0 : guard->chain.back().index;
  };
  context->own_ip = std::move(request.own_ip);
  context->own_port = request.own_quic_port;
  context->gossip_tasks = node->gossip_tasks;
  if (node->quic_gossip) {
    context->process_gossip = [h = node->quic_gossip, c = context->connection](network::GossipMessage m, std::string) {
      return h->handle_quic_gossip(std::move(m), c);
    };
  }
  context->services = std::move(services);
  // STAND-IN: validators heard from are not recorded.
  co_await network::handle_quic_stream(std::move(context), std::move(request.stream.send),
                                       std::move(request.stream.recv));
}

// The validator's stake as the directory holds it; 0 without a directory or an entry.
runtime::Task<std::uint64_t> node_own_stake(std::shared_ptr<network::PeerManager> peers, std::string own_id) {
  auto directory = peers->hooks().validator_directory ? peers->hooks().validator_directory() : nullptr;
  if (!directory) co_return 0;
  auto stake = co_await directory->validator_stake(std::move(own_id));
  co_return stake.value_or(0);
}

std::shared_ptr<const network::QuicOutbound> node_quic_outbound(const NodeQuicBindings& b,
                                                                std::shared_ptr<network::QuicTransport> transport) {
  auto outbound = std::make_shared<network::QuicOutbound>();
  outbound->transport = std::move(transport);
  outbound->peers = b.peer_manager;
  outbound->storage = b.peer_manager->hooks().storage;
  outbound->identity = b.identity;
  outbound->own_id = b.node_id;
  outbound->own_address =
      network::SocketAddr{transport_local_ip(b.config->node_ip), b.config->port}.to_string();
  outbound->own_cert_hash = b.cert_fingerprint;
  outbound->handshake = b.handshake;
  return outbound;
}

}  // namespace

QuicStartupServices node_quic_services(NodeQuicBindings bindings, boost::asio::any_io_executor endpoint_executor) {
  auto node = std::make_shared<const NodeQuicBindings>(std::move(bindings));
  NodeStreamBindings streams;
  streams.peer_manager = node->peer_manager;
  streams.chain = node->chain;
  streams.tasks = std::make_shared<runtime::TaskGroup>(endpoint_executor, kStreamMessageTaskLimit);
  streams.handle_proposed_block = node->handle_proposed_block;
  streams.deliver_quic_block = node->deliver_quic_block;
  auto uni_services = node_uni_stream_services(streams);
  auto bi_services = node_bi_stream_services(streams);
  QuicStartupServices services;
  services.listen = [executor = std::move(endpoint_executor)](std::string cert, std::string key, std::string bind) {
    return node_quic_listen(executor, std::move(cert), std::move(key), std::move(bind));
  };
  services.inbound_handler = [node, uni_services, bi_services](std::shared_ptr<network::QuicTransport>) {
    auto options = std::make_shared<network::InboundHandlerOptions>();
    options->identity = node->identity;
    options->peers = node->peer_manager;
    options->storage = node->peer_manager->hooks().storage;
    options->handshake = node->handshake;
    options->own_cert_hash = node->cert_fingerprint;
    options->binding_label = node->node_id;
    options->bi_stream_handler = [node, bi_services](network::BiStreamRequest request) {
      return node_bi_stream_request(node, bi_services, std::move(request));
    };
    options->uni_services = uni_services;
    options->config = node->config;
    options->own_stake = [peers = node->peer_manager](std::string own_id) {
      return node_own_stake(peers, std::move(own_id));
    };
    return network::inbound_connection_handler(std::move(options));
  };
  services.monitor_peers = [node](std::shared_ptr<network::QuicTransport> transport) {
    return network::monitor_peers(network::make_peer_monitor(node_quic_outbound(*node, std::move(transport))));
  };
  services.bootstrap_connect = [node](std::shared_ptr<network::QuicTransport> transport) {
    return network::make_connect_and_handshake(node_quic_outbound(*node, std::move(transport)));
  };
  services.discovery_pass = [node](std::shared_ptr<network::QuicTransport> transport) {
    return network::node_discovery_pass(network::make_peer_monitor(node_quic_outbound(*node, std::move(transport))));
  };
  return services;
}

runtime::Task<void> start_after_yield(runtime::Task<void> task) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_await std::move(task);
}

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

Status start_discovery_thread(DiscoveryBundle bundle, const ThreadStarter& start) {
  try {
    start([bundle = std::move(bundle)]() mutable { discovery_thread_main(std::move(bundle)); });
  } catch (const std::system_error& e) {
    return Err(fmt::format("Failed to spawn discovery thread: {}", e.what()));
  }
  VLOG_INFO(kQuicStartupLog, "🌐 [MAIN] DiscoveryManager + PEX loop spawned");
  return Status{};
}

network::IpAddr transport_local_ip(const std::optional<std::string>& node_ip) {
  const network::IpAddr loopback = network::IpAddr::v4({127, 0, 0, 1});
  if (!node_ip) return loopback;
  return network::IpAddr::parse(*node_ip).value_or(loopback);
}

bool publish_quic_endpoint(std::shared_ptr<network::quic::Endpoint> endpoint) {
  return quic_endpoint_slot().set(std::move(endpoint));
}
std::shared_ptr<network::quic::Endpoint> published_quic_endpoint() { return quic_endpoint_slot().get(); }

bool set_global_quic_transport(std::shared_ptr<network::QuicTransport> transport) {
  return quic_transport_slot().set(std::move(transport));
}
std::shared_ptr<network::QuicTransport> global_quic_transport() { return quic_transport_slot().get(); }

runtime::Task<QuicBringUp> bring_up_quic(QuicStartupInputs in, QuicStartupServices net, runtime::TaskGroup& services) {
  const node::NodeConfig& config = *in.config;
  // STAND-IN: the governance engine and its 4 s driver task do not exist yet.

  auto listening = net.listen(in.tls_cert_path, in.tls_key_path, in.quic_bind_address);
  auto listened = co_await std::move(listening);
  if (!listened) {
    VLOG_ERROR(kQuicStartupLog, "Failed to start QUIC listener via listen_for_peers_quic: {}", listened.error());
    co_return QuicBringUp{};
  }
  QuicBringUp up;
  up.endpoint = std::move(*listened);
  VLOG_INFO(kQuicStartupLog,
            "✅ [listen_for_peers_quic] Endpoint bound successfully. Now initializing transport stack...");

  if (!publish_quic_endpoint(up.endpoint)) {
    VLOG_DEBUG(kQuicStartupLog, "QUIC endpoint OnceCell already set (hot reload?)");
  } else {
    VLOG_INFO(kQuicStartupLog, "QUIC endpoint bound on {}", in.quic_bind_address);
  }

  up.transport = std::make_shared<network::QuicTransport>();
  if (!set_global_quic_transport(up.transport)) {
    VLOG_WARN(kQuicStartupLog, "Global QuicTransport already set; retaining existing instance.");
  } else {
    VLOG_INFO(kQuicStartupLog, "Global QuicTransport registered (ports: QUIC {} / UDP {})", config.port,
              in.gossip_udp_port);
  }
  if (in.gossip->link_quic_transport(up.transport)) {
    VLOG_WARN(kQuicStartupLog, "GossipNetworkGDP quic_transport already set");
  } else {
    VLOG_INFO(kQuicStartupLog, "Linked QuicTransport to GossipNetworkGDP");
  }

  if (net.discovery_pass) up.discovery_pass = net.discovery_pass(up.transport);
  if (net.monitor_peers) {
    spawn_quic_task(services, net.monitor_peers(up.transport), "QUIC peer monitor");
    VLOG_INFO(kQuicStartupLog, "QUIC peer monitor started.");
  }
  network::start_broadcast_cache_updater(in.gossip);
  VLOG_INFO(kQuicStartupLog, "QUIC broadcast cache updater started.");
  spawn_quic_task(services, network::peer_maintenance_loop(in.peer_manager, in.peer_manager->hooks().storage),
                  "Peer maintenance");
  VLOG_INFO(kQuicStartupLog, "Peer maintenance loop started.");

  if (auto udp = network::get_udp_socket(); !udp) {
    VLOG_ERROR(kQuicStartupLog, "Failed to retrieve UDP socket for listener loop. System may be unstable.");
  } else {
    network::ListenerOptions options;
    options.local = network::listener_address(config.node_ip, config.port);
    options.handler = net.inbound_handler(up.transport);
    spawn_quic_task(services, network::start_network_listener(up.endpoint, std::move(options)), "QUIC listener");
    VLOG_INFO(kQuicStartupLog, "[QUIC] Listener loop spawned safely AFTER transport registration.");
  }
  VLOG_INFO(kQuicStartupLog, "Preparing to start UDP gossip listener on port {}", in.gossip_udp_port);

  if (net.bootstrap_connect) up.bootstrap_connect = net.bootstrap_connect(up.transport);
  co_return up;
}

}  // namespace velta::startup
