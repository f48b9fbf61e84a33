#pragma once
// What the vote paths read of the synchronisation state, and the sync-backlog register.
//
// The register is three independent atomics: the backlog in blocks (the blocks_behind cell of
// the node metrics), the Unix second of its last store and the Unix second of the last store
// that lowered it (all 0 until the first store). A reader may see a new value with the
// previous update time. Writers store their measured backlog, or max(current, 1) when they
// find the node behind without a measure.
//
// The sync lease that check_sync_lease reports, and its two flags below, are described with the
// rest of the lease in sync_lease.hpp.
#include <atomic>
#include <cstdint>

namespace velta::sync {

inline constexpr std::uint64_t kBlocksBehindFreshSecs = 30;

// The backlog in blocks (0 when in step). Read without a lock.
std::uint64_t blocks_behind();
inline std::uint64_t sync_blocks_behind() { return blocks_behind(); }
// Swaps `blocks` in, sets the last update to now and, when it is lower than the value it
// replaces, the last decrease too.
void set_blocks_behind(std::uint64_t blocks);
inline void set_sync_blocks_behind(std::uint64_t blocks) { set_blocks_behind(blocks); }
std::uint64_t blocks_behind_updated_at_secs();
std::uint64_t blocks_behind_decreased_at_secs();
// Records `now_secs` as the last decrease when none is recorded yet (a backlog first seen
// by a stall check starts its count there).
void mark_blocks_behind_decrease_seen(std::uint64_t now_secs);

// The register's backlog when it was stored within the last 30 seconds, else 0.
std::uint64_t sync_blocks_behind_estimate();

// Whether a catch-up cycle holds a live sync lease; invalidates a stalled one (sync_lease.hpp).
bool check_sync_lease();

// Set while the block sync driver repairs a gap of 100 or more blocks.
std::atomic<bool>& catch_up_owns_live_slots();

// Set by the block sync driver while it runs a catch-up; cleared with its lease.
std::atomic<bool>& block_sync_active();

}  // namespace velta::sync
