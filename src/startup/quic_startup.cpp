#include "startup/quic_startup.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/gossip_network.hpp"
#include "network/gossip_socket.hpp"
#include "network/peer_maintenance.hpp"
#include "network/peer_manager.hpp"
#include "runtime/task_group.hpp"
#include "util/log.hpp"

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

}  // namespace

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

  if (net.bootstrap_connect) {
    spawn_quic_task(services,
                    network::quic_bootstrap_task(network::quic_bootstrap_list(config), in.peer_manager,
                                                 net.bootstrap_connect(up.transport)),
                    "QUIC bootstrap");
  }
  co_return up;
}

}  // namespace velta::startup
