#include "network/peer_discovery_pass.hpp"

#include <set>

#include "network/bootstrap_discovery.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_monitor.hpp"
#include "network/quic_transport.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kDiscoveryPassLog = "velta_blockchain";

}  // namespace

std::shared_ptr<const PeerDiscoveryPass> node_discovery_pass(std::shared_ptr<const PeerMonitor> monitor) {
  auto pass = std::make_shared<PeerDiscoveryPass>();
  pass->transport = monitor->transport;
  pass->peers = monitor->peers;
  pass->discover = [peers = monitor->peers] { return discover_bootstrap_peers(*peers); };
  pass->reconnect = [monitor](std::vector<std::string> ids) -> runtime::Task<std::vector<std::string>> {
    auto set = std::make_shared<PeerIdSet>();
    {
      auto guard = co_await set->write();
      guard->insert(ids.begin(), ids.end());
    }
    co_return co_await reconnect_peers(monitor, std::move(set));
  };
  return pass;
}

runtime::Task<Result<void, std::string>> discover_and_connect_peers(const PeerDiscoveryPass& pass,
                                                                    std::string_view reason,
                                                                    std::uint32_t pass_number) {
  (void)reason;
  (void)pass_number;
  if (auto registered = pass.discover(); !registered) co_return Err(std::move(registered).error());

  std::vector<std::string> disconnected;
  {
    auto table = co_await pass.transport->active_connections.read();
    pass.peers->peers().for_each([&](const std::string& id, const PeerInfo&) {
      auto it = table->find(id);
      if (it == table->end() || !it->second || it->second->close_reason()) disconnected.push_back(id);
    });
  }
  if (disconnected.empty()) {
    VLOG_INFO(kDiscoveryPassLog, "All known peers appear to be connected.");
    co_return Result<void, std::string>{};
  }
  VLOG_INFO(kDiscoveryPassLog, "Attempting to connect to {} disconnected peers.", disconnected.size());
  auto reconnecting = pass.reconnect(std::move(disconnected));
  const std::vector<std::string> failed = co_await std::move(reconnecting);
  if (!failed.empty()) VLOG_WARN(kDiscoveryPassLog, "Failed to reconnect to {} peers.", failed.size());
  co_return Result<void, std::string>{};
}

std::string_view discovery_pass_reason(std::uint32_t pass_number) {
  return pass_number == 0 ? "startup" : "periodic";
}

runtime::Task<void> run_discovery_pass(std::shared_ptr<const PeerDiscoveryPass> pass, std::uint32_t pass_number) {
  const std::string_view reason = discovery_pass_reason(pass_number);
  auto running = discover_and_connect_peers(*pass, reason, pass_number);
  const auto outcome = co_await std::move(running);
  if (!outcome) {
    VLOG_WARN(kDiscoveryPassLog, "[{}] discover_and_connect_peers failed: {}", reason, outcome.error());
  } else if (pass_number % kDiscoveryReportEvery == 0) {
    VLOG_INFO(kDiscoveryPassLog, "[{}] Peer discovery/connect pass complete", reason);
  }
}

}  // namespace velta::network
