#pragma once
// The environment settings of the catch-up paths, read afresh at every call. A value that does
// not parse gives the default silently. (The stall time-out of the sync lease is read by the
// lease itself, sync_status.hpp.)
#include <chrono>
#include <cstdint>

namespace velta::sync {

inline constexpr std::uint64_t kSyncLockTimeoutDefaultSecs = 10;
inline constexpr std::uint64_t kSyncLockTimeoutLowResourceSecs = 45;
inline constexpr std::uint64_t kSnapshotSyncGapDefaultSlots = 256;
inline constexpr std::uint64_t kOrphanMinorityPeersDefault = 2;
inline constexpr std::uint64_t kOrphanMinorityPeersMax = 256;
inline constexpr std::uint32_t kOrphanMinorityRepeatsDefault = 5;
inline constexpr std::uint32_t kOrphanMinorityRepeatsMax = 10'000;

// VELTA_SYNC_LOCK_TIMEOUT_SECS clamped to 5..120 s; else 45 s in low-resource sync, 10 s
// otherwise.
std::chrono::seconds sync_lock_timeout();
// VELTA_SNAPSHOT_SYNC_GAP_SLOTS clamped to 64..10,000 (0 gives 64); else 256.
std::uint64_t snapshot_sync_gap_slots();
// VELTA_SYNC_EXTEND_MOVING_TARGET: trimmed "1", or "true" / "yes" in any case.
bool extend_moving_target_enabled();
// VELTA_ORPHAN_MINORITY_PEERS, untrimmed: 0 or unparsable gives 2, 1 gives 2, at most 256.
std::uint64_t orphan_minority_peers();
// VELTA_ORPHAN_MINORITY_REPEATS, untrimmed, 32 bits: 0 or unparsable gives 5, 1 to 4 give 5,
// at most 10,000.
std::uint32_t orphan_minority_repeats();

}  // namespace velta::sync
