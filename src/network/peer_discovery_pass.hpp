#pragma once
// One discover-and-connect pass: the bootstrap and LAN peers are registered again, the known
// peers without a live QUIC connection are listed under the transport table's read lock, and
// reconnected one after another after the lock is released.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;
struct PeerMonitor;
struct QuicTransport;

inline constexpr std::uint32_t kDiscoveryReportEvery = 5;

struct PeerDiscoveryPass {
  std::shared_ptr<QuicTransport> transport;
  std::shared_ptr<PeerManager> peers;
  // Registers the configured bootstrap and LAN peers (discover_bootstrap_peers).
  std::function<Result<void, std::string>()> discover;
  // Reconnects the listed ids one at a time; the ids whose attempts all failed.
  std::function<runtime::Task<std::vector<std::string>>(std::vector<std::string> ids)> reconnect;
};

// The pass over the monitor's transport and registry, reconnecting through reconnect_peers.
std::shared_ptr<const PeerDiscoveryPass> node_discovery_pass(std::shared_ptr<const PeerMonitor> monitor);

// One pass; the registration's error text ends it.
runtime::Task<Result<void, std::string>> discover_and_connect_peers(const PeerDiscoveryPass& pass,
                                                                    std::string_view reason,
                                                                    std::uint32_t pass_number);

// "startup" for pass 0, "periodic" for every later one.
std::string_view discovery_pass_reason(std::uint32_t pass_number);

// Runs pass `pass_number` and reports it: "[{}] Peer discovery/connect pass complete" for a
// success whose number is a multiple of 5, "[{}] discover_and_connect_peers failed: {}" for
// every failure.
runtime::Task<void> run_discovery_pass(std::shared_ptr<const PeerDiscoveryPass> pass, std::uint32_t pass_number);

}  // namespace velta::network
