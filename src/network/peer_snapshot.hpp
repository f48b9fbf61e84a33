#pragma once
// The peer snapshot: a plain copy of the registry's records with display texts ready to use,
// rebuilt every 500 ms by peer_snapshot_task and swapped into one process-wide cache, so that
// hot readers (sync peer choice, health and status routes) neither walk nor lock the registry.
//
// A record is left out when it was last seen more than 1,800 s ago, is not connected, has a
// score of 0 or less and a best block index of 0; every other record yields an entry.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;

inline constexpr auto kPeerSnapshotPeriod = std::chrono::milliseconds(500);
inline constexpr std::uint64_t kPeerSnapshotRetentionSecs = 1'800;

struct PeerSnapshotEntry {
  std::string node_id;
  // The QUIC state's address, else the gossip state's, else "unknown".
  std::string address;
  std::optional<std::string> quic_addr;
  std::optional<std::string> udp_addr;
  std::uint64_t last_seen_secs = 0;
  std::uint64_t best_block_index = 0;
  std::optional<std::uint16_t> advertised_http_port;
  std::int32_t score = 0;
  bool connected = false;
  bool has_quic_state = false;
  bool has_gossip_state = false;
  bool has_quic_connection = false;  // open or not
};

struct PeerSnapshot {
  std::vector<PeerSnapshotEntry> entries;  // in the registry's iteration order
  std::int64_t updated_at_secs = 0;        // UTC seconds of the last build; 0 before the first
  std::uint64_t peer_count = 0;
  std::uint64_t connected_count = 0;
};

struct PeerSnapshotCache {
  runtime::RwLock<PeerSnapshot> snapshot;
};

// PEER_SNAPSHOT_CACHE; nothing until the first PeerManager has been constructed.
std::shared_ptr<PeerSnapshotCache> peer_snapshot_cache();
// Creates PEER_SNAPSHOT_CACHE (empty) on the first call; every call returns it.
std::shared_ptr<PeerSnapshotCache> install_peer_snapshot_cache();

// The snapshot of the registry at `wall_secs` (UTC seconds), read with the manager's clock.
PeerSnapshot collect_peer_snapshot(PeerManager& manager, std::int64_t wall_secs);

// Rebuilds the snapshot and swaps it into `cache`.
runtime::Task<Result<void, std::string>> build_peer_snapshot(PeerManager& manager, PeerSnapshotCache& cache);

// Builds at once, then every 500 ms (missed ticks are caught up in a burst), forever, into
// the manager's cache. Failures are logged and the previous snapshot stays.
runtime::Task<void> peer_snapshot_task(std::shared_ptr<PeerManager> manager);

}  // namespace velta::network
