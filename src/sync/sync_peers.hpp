#pragma once
// Which HTTP endpoints this node may ask for history: the sync peer list (operator extra peers,
// the peer snapshot, bootstrap nodes, local fallbacks), the stake test that keeps observers out,
// and the failure cooldown that keeps recently silent peers out for 30 s.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace velta::node {
struct NodeConfig;
}
namespace velta::network {
class PeerManager;
struct PeerSnapshotCache;
}

namespace velta::sync {

inline constexpr std::uint64_t kProbeFailureCooldownSecs = 30;
inline constexpr std::uint64_t kSnapshotPeerMaxSilenceSecs = 120;
inline constexpr std::size_t kCooldownRestoreCount = 4;
inline constexpr std::uint16_t kLocalFallbackPorts[] = {8899, 8901, 8902, 8903, 8898};

struct SyncPeerCandidate {
  std::string http_addr;
  std::optional<std::string> node_id;
  bool operator==(const SyncPeerCandidate&) const = default;
  auto operator<=>(const SyncPeerCandidate&) const = default;
};

// ---- Failure cooldown (sync_probe_failures) ----
void record_probe_failure(const std::string& address, runtime::Clock::time_point now = runtime::Clock::now());
void clear_probe_failure(const std::string& address);
// The address failed less than 30 whole seconds before `now`.
bool peer_in_failure_cooldown(const std::string& address, runtime::Clock::time_point now = runtime::Clock::now());
bool has_probe_failure(const std::string& address);

// ---- Stake ----
// The validator's stored total stake, else its genesis stake, else its configured stake (the
// first source that knows the key decides); 0 below the minimum validator stake.
std::uint64_t validator_stake(std::string_view pubkey);
// A node id with stake, or an HTTP address of a configured staked validator's endpoint.
bool is_consensus_peer(const node::NodeConfig& config, std::string_view http_addr,
                       const std::optional<std::string>& node_id);
// allow_dynamic, or no configured set, or the id is in it.
bool is_configured_sync_peer(const std::string& node_id, const std::set<std::string>& configured, bool allow_dynamic);

struct ConsensusPeerFilter {
  std::vector<SyncPeerCandidate> kept;
  bool filter_applied = false;
  std::uint64_t skipped = 0;
};
// The consensus peers when at least one passes, else every candidate unchanged.
ConsensusPeerFilter filter_consensus_peers(const node::NodeConfig& config, std::vector<SyncPeerCandidate> candidates);

// ---- Peer list ----
// A snapshot peer's HTTP port when it advertised none: its UDP port + 900 (16-bit), nothing
// below 1024.
std::optional<std::uint16_t> http_port_from_udp_port(std::uint16_t udp_port);
// The candidates of `manager`'s configuration, snapshot and the environment, each address once,
// never one of this node's own. Never blocks; never fails.
std::vector<SyncPeerCandidate> sync_peer_list(network::PeerManager& manager,
                                              runtime::Clock::time_point now = runtime::Clock::now());
// The same with the configuration, node id and snapshot holder given (null: none).
std::vector<SyncPeerCandidate> sync_peer_list_from(const node::NodeConfig& config, const std::string& own_id,
                                                   network::PeerSnapshotCache* snapshot, runtime::Clock::time_point now);

}  // namespace velta::sync
