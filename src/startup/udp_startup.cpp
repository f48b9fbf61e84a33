#include "startup/udp_startup.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "netparams/network.hpp"
#include "network/gossip_egress.hpp"
#include "network/gossip_socket.hpp"
#include "network/http_relay.hpp"
#include "network/peer_discovery_pass.hpp"
#include "network/peer_manager.hpp"
#include "network/quic_admission.hpp"
#include "network/udp_bootstrap.hpp"
#include "network/udp_hello.hpp"
#include "network/udp_receive.hpp"
#include "network/udp_socket.hpp"
#include "runtime/task_group.hpp"
#include "node/node_id.hpp"
#include "runtime/timer.hpp"
#include "startup/gossip_dispatch_startup.hpp"
#include "startup/port_settings.hpp"
#include "startup/quic_startup.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"
#include "validator/liveness.hpp"

namespace velta::startup {
namespace {

constexpr const char* kUdpStartupLog = "velta_blockchain";
constexpr const char* kIdentityDashes = "---------------------------------------------------------------";

void spawn_udp_startup_task(runtime::TaskGroup& services, runtime::Task<void> task, std::string_view name) {
  if (!services.try_spawn(start_after_yield(std::move(task)))) {
    VLOG_ERROR(kUdpStartupLog, "{} task could not be started", name);
  }
}

// The part of "ip:port" before its first ':'; 127.0.0.1 when there is none.
std::string udp_startup_hello_ip(const std::string& advertised) {
  const std::string ip = advertised.substr(0, advertised.find(':'));
  return ip.empty() ? std::string("127.0.0.1") : ip;
}

void log_identity_audit(const std::string& node_id, bool validators_cf_present) {
  VLOG_INFO(kUdpStartupLog, "[IDENTITY AUDIT] Local runtime validator pubkey: {}", node_id);
  if (validators_cf_present) {
    VLOG_INFO(kUdpStartupLog, "[IDENTITY AUDIT] VALIDATORS_CF present (detailed scan skipped)");
  } else {
    VLOG_WARN(kUdpStartupLog, "[IDENTITY AUDIT] VALIDATORS_CF missing; will initialize fresh");
  }
  VLOG_INFO(kUdpStartupLog, "[GENESIS] Genesis validator auto-creation DISABLED (validators added via gossip/handshake only)");
  VLOG_INFO(kUdpStartupLog, "{}", kIdentityDashes);
  VLOG_INFO(kUdpStartupLog, "[QUELLON] Initializing Quellon-style validator system...");
  VLOG_INFO(kUdpStartupLog, "{}", kIdentityDashes);
}

// Without a QUIC listener there is nothing to connect with: each pass does nothing.
runtime::Task<void> discovery_pass_without_listener(std::string, std::uint64_t) { co_return; }

}  // namespace

UdpStartupServices node_udp_startup_services(NodeUdpBindings bindings) {
  auto node = std::make_shared<const NodeUdpBindings>(std::move(bindings));
  UdpStartupServices net;
  net.socket = [node]() -> Result<std::shared_ptr<network::UdpSocket>> {
    auto gossip = network::get_udp_socket();
    if (!gossip) return Err(std::move(gossip).error());
    return network::shared_udp_socket(**gossip, node->executor);
  };
  net.udp_allowed = network::udp_gossip_allowed;
  net.send_hello = [node](std::shared_ptr<network::UdpSocket> socket) {
    std::vector<std::string> args;
    if (node->config_path) args = {"--config", *node->config_path};
    return network::load_bootstrap_peers(std::move(socket), node->db, node->config->udp_port,
                                         network::process_bootstrap_context(args));
  };
  net.public_address = [] { return determine_public_address(); };
  // The public IP is for the inbound dispatch, which takes it once it exists.
  net.receiver = [node](std::string) {
    network::UdpHelloServices hello;
    hello.peers = node->peer_manager;
    hello.spawn = node->spawn;
    if (node->handshake && node->peer_manager) {
      const std::string own_id = node::get_node_id();
      auto admission = node_admission_services({node->peer_manager, own_id, own_id, node->spawn, node->db},
                                               node->peer_manager->hooks().storage, node->handshake, node->config);
      hello.admit_connection = [admission = std::shared_ptr<const network::AdmissionServices>(std::move(admission))](
                                   std::shared_ptr<network::QuicConnection> connection) {
        return network::handshake_new_connection(admission, std::move(connection));
      };
    }
    auto handler = std::make_shared<network::UdpHelloHandler>(std::move(hello));
    network::UdpReceiveServices receive;
    receive.peers = node->peer_manager;
    receive.mark_validator_seen = [](std::array<std::uint8_t, 32> key) { return validator::mark_validator_seen(key); };
    receive.cluster_id = netparams::cluster_identifier();
    receive.hello = [handler](network::SocketAddr source, Bytes payload) {
      return handler->handle_udp_hello(source, std::move(payload));
    };
    receive.relay_vote = network::relay_forwarded_vote_over_http;
    return std::make_shared<network::UdpReceiver>(node->executor, std::move(receive));
  };
  if (node->bootstrap_connect) {
    net.quic_bootstrap = [node] {
      return network::quic_bootstrap_task(network::quic_bootstrap_list(*node->config), node->peer_manager,
                                          node->bootstrap_connect);
    };
  }
  if (node->discovery_pass) {
    net.discovery_pass = [pass = node->discovery_pass](std::string, std::uint64_t number) {
      return network::run_discovery_pass(pass, static_cast<std::uint32_t>(number));
    };
  } else {
    net.discovery_pass = discovery_pass_without_listener;
  }
  net.has_column_family = [node](std::string_view name) { return node->db && node->db->has_cf(name); };
  return net;
}

runtime::Task<void> peer_discovery_task(DiscoveryPass pass) {
  std::uint64_t passes = 0;
  {
    auto passing = pass("startup", passes);
    co_await std::move(passing);
  }
  runtime::Interval interval(co_await boost::asio::this_coro::executor, kPeerDiscoveryPeriod);
  for (;;) {
    co_await interval.tick();
    ++passes;
    auto passing = pass("periodic", passes);
    co_await std::move(passing);
  }
}

runtime::Task<void> port_status_task(std::uint16_t quic_port, std::uint16_t udp_port) {
  runtime::Interval interval(co_await boost::asio::this_coro::executor, kPortStatusPeriod);
  for (;;) {
    co_await interval.tick();
    VLOG_INFO(kUdpStartupLog, "Port status: QUIC listener={} UDP gossip={} (handshake=QUIC only)", quic_port, udp_port);
  }
}

runtime::Task<void> udp_gossip_listener_task(std::shared_ptr<network::UdpReceiver> receiver,
                                             std::shared_ptr<network::UdpSocket> socket, std::uint16_t port) {
  VLOG_INFO(kUdpStartupLog, "Starting UDP gossip listener on port {}", port);
  co_await receiver->run(std::move(socket));
}

runtime::Task<Status> bring_up_udp_gossip(UdpStartupInputs in, UdpStartupServices net, runtime::TaskGroup& services) {
  if (in.quic_listener_started) {
    auto socket = net.socket();
    if (!socket) {
      VLOG_ERROR(kUdpStartupLog, "Failed to bind UDP socket: {} - gossip will be disabled", socket.error());
      co_return Err(fmt::format("UDP socket bind failed: {}", socket.error()));
    }
    const std::string hello_ip = udp_startup_hello_ip(in.advertised_address);
    if (net.udp_allowed()) {
      auto sending = net.send_hello(*socket);
      const Status sent = co_await std::move(sending);
      if (!sent) {
        VLOG_WARN(kUdpStartupLog, "Failed to send initial UDP gossip hello: {}", sent.error());
      } else {
        VLOG_INFO(kUdpStartupLog, "Initial UDP gossip hello sent (ip={}, udp_port={})", hello_ip, in.gossip_udp_port);
      }
    } else {
      VLOG_INFO(kUdpStartupLog, "QUIC-only transport enabled; skipping initial UDP gossip hello");
    }
    auto resolving = net.public_address();
    auto resolved = co_await std::move(resolving);
    const std::string public_ip = resolved ? *resolved : std::string("127.0.0.1");

    VLOG_INFO(kUdpStartupLog, "Spawning UDP gossip listener task for port {}", in.gossip_udp_port);
    spawn_udp_startup_task(services, udp_gossip_listener_task(net.receiver(public_ip), *socket, in.gossip_udp_port),
                           "UDP gossip listener");
    // The orphan-pool collector runs already: it was started with the peer registry.
    if (net.quic_bootstrap) spawn_udp_startup_task(services, net.quic_bootstrap(), "QUIC bootstrap");
    spawn_udp_startup_task(services, peer_discovery_task(net.discovery_pass), "Peer discovery");
    spawn_udp_startup_task(services, port_status_task(in.quic_port, in.gossip_udp_port), "Port status");
  }
  log_identity_audit(in.node_id, net.has_column_family("validators_cf"));
  co_return Status{};
}

}  // namespace velta::startup
