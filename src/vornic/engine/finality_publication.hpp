#pragma once
// Publication of a quorum block once it is on the local canonical chain: the fork-repair
// requests when it is not, the ancestor path from the finalized slot up to it (storage walk
// first, then the in-memory chain), the advance of each path entry with its gauges and chain
// state mirror, and the pass's tail (pool window prune, finalization events, one broadcast
// per 500 ms).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/quorum.hpp"
#include "vornic/engine/vote_tasks.hpp"

namespace velta::vornic {

inline constexpr std::size_t FINALIZED_PATH_RING_LIMIT = 16'384;
inline constexpr auto FINALIZED_PATH_CHAIN_LOCK_TIMEOUT = std::chrono::milliseconds(100);
inline constexpr std::uint64_t FINALIZED_BROADCAST_SPACING_MS = 500;

struct FinalizedPathEntry {
  std::uint64_t slot = 0;
  std::string hash;
  bool operator==(const FinalizedPathEntry&) const = default;
};

// One published slot of a pass.
struct FinalizedRecord {
  std::string hash;
  std::uint64_t slot = 0;
  std::vector<Ed25519PublicKeyBytes> voters;
};

// The unfinalized ancestors of (target_slot, target_hash) above finalized_before, ascending and
// ending at the target; empty (logged) when that cannot be shown.
runtime::Task<std::vector<FinalizedPathEntry>> collect_finalized_ancestor_path(VornicBft& engine,
                                                                              std::uint64_t target_slot,
                                                                              const std::string& target_hash,
                                                                              std::uint64_t finalized_before);

// The canonical stage of a quorum slot: repair requests when the block is not canonical;
// otherwise the ancestor path published entry by entry through advance_bft_finalized_slot,
// one record per accepted entry appended to `records`, and the chain state mirrored.
runtime::Task<void> publish_quorum_slot(VornicBft& engine, std::uint64_t slot, const std::string& target_hash,
                                        const QuorumTallyEntry& best, std::uint64_t finalized_before,
                                        std::uint64_t total, std::vector<FinalizedRecord>& records);

// The tail of a pass with records: prunes vote_pool below window_floor, logs and sends each
// record on finalization_tx (waiting for room; a closed channel is ignored), and broadcasts the
// highest as a SlotBroadcast at most once per 500 ms process-wide, as a task of the engine's
// group. `broadcast` empty: the process gossip network (STAND-IN: no gossip send exists yet,
// so nothing is sent).
runtime::Task<void> publish_finalization_tail(VornicBft& engine, const std::vector<FinalizedRecord>& records,
                                              std::uint64_t window_floor, GossipBroadcast broadcast = {});

// Milliseconds since the epoch of the last finalized-slot broadcast (0: none yet).
std::atomic<std::uint64_t>& last_finalized_broadcast_ms();

}  // namespace velta::vornic
