#include "startup/consensus_port.hpp"

#include "http/server.hpp"
#include "network/block_handler.hpp"
#include "network/http_relay.hpp"
#include "network/socket_bind.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "startup/quic_startup.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

constexpr const char* kConsensusPortSetupTarget = "velta_blockchain::server_http";
constexpr const char* kConsensusPortRestartTarget = "velta_blockchain";

}  // namespace

runtime::Task<void> serve_consensus_port(network::BindAddress address, std::shared_ptr<const http::RouteSet> routes,
                                         runtime::Duration retry) {
  const std::string where = address.to_string();
  for (;;) {
    auto bound = network::bind_host_port(address.ip, address.port, network::SocketKind::tcp_listener);
    if (!bound) {
      VLOG_ERROR(kConsensusPortRestartTarget, "🗳️ [CONSENSUS-PORT] server on {} exited: {}; retrying in 2s", where,
                 "failed to bind consensus HTTP socket at " + where + ": " + bound.error().text);
      co_await runtime::sleep(retry);
      continue;
    }
    VLOG_WARN(kConsensusPortSetupTarget,
              "🗳️ [CONSENSUS-PORT] Dedicated consensus HTTP server listening on {} — isolated from public-API (EVM RPC) load",
              where);
    co_await http::serve_listener(bound->release(), routes, http::full_server_options("consensus-http"));
  }
}

std::shared_ptr<const network::ConsensusRelayServices> node_consensus_relay_services() {
  static const std::shared_ptr<const network::ConsensusRelayServices> services = [] {
    network::ConsensusRelayServices s;
    s.handle_proposed_block = [](blockchain::Block block, std::string source) {
      return network::handle_proposed_block(std::move(block), std::move(source));
    };
    return std::make_shared<const network::ConsensusRelayServices>(network::with_node_relay_defaults(std::move(s)));
  }();
  return services;
}

void install_node_http_relay(std::shared_ptr<runtime::TaskGroup> tasks) {
  network::HttpRelayServices services = network::default_http_relay_services(tasks);
  // A relay task spawns its per-target sends into the same group: each starts after a yield,
  // never inline under the group's own lock.
  services.spawn = [tasks](runtime::Task<void> task) {
    if (!tasks->try_spawn(start_after_yield(std::move(task)))) {
      VLOG_TRACE(kConsensusPortRestartTarget, "[HTTP RELAY] task limit reached; dropped");
    }
  };
  network::install_http_relay(std::make_shared<network::HttpRelay>(std::move(services)));
}

}  // namespace velta::startup
