#pragma once
// The peer maintenance loop: every 30 s it evicts dynamic peers silent for 90 s or more that
// hold no live QUIC connection, and asks for a reconnect to every bootstrap peer without one.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "network/peer_registry_hooks.hpp"
#include "runtime/task.hpp"

namespace velta::network {

class PeerInfo;
class PeerManager;

inline constexpr auto kPeerMaintenancePeriod = std::chrono::seconds(30);
// A dynamic peer is evicted once its silence, in whole seconds, exceeds this.
inline constexpr std::int64_t kMaxSilenceSecs = 89;

// Bootstrap peers: alias ids beginning with "bootstrap_", or records whose QUIC address (else
// UDP address) has an IP written as one of `bootstrap_ips`.
bool is_protected_peer(std::string_view peer_id, const PeerInfo& record, const std::set<std::string>& bootstrap_ips);

// One cycle: evictions, then reconnects scheduled.
void run_peer_maintenance_cycle(const std::shared_ptr<PeerManager>& manager, const StorageHandle& storage);

// Runs a cycle at once and then every 30 s (missed ticks caught up); never returns.
runtime::Task<void> peer_maintenance_loop(std::shared_ptr<PeerManager> manager, StorageHandle storage);

}  // namespace velta::network
