#pragma once
// The sync lease and the records the catch-up paths share (defined with the sync register in
// sync_status.cpp; check_sync_lease and the two lease flags are declared in sync_status.hpp).
//
// The lease makes one catch-up cycle the owner of catch-up work at a time. It is five separate
// atomics: the held flag (block_sync_active), the generation (raised by one at every
// acquisition, whose new value is the owner's token, and at every stale invalidation), the
// acquisition and last-progress times in Unix seconds (0 while free), and the initial
// catch-up flag (catch_up_owns_live_slots), cleared with the lease. check_sync_lease answers
// true while a live lease is held; a lease silent for longer than the stall time-out (the later
// of its start and progress times) is invalidated by the check that finds it, once, with a
// warning. The generation rises before the flag clears, so a stale owner's token stops being
// current before a new cycle can acquire, and its touch and release never reach a newer owner.
#include <cstdint>
#include <functional>
#include <optional>

#include "sync/sync_status.hpp"

namespace velta::sync {

inline constexpr std::uint64_t kSyncStallTimeoutDefaultSecs = 300;
inline constexpr std::uint64_t kSyncStallTimeoutMinSecs = 60;
inline constexpr std::uint64_t kSyncStallTimeoutMaxSecs = 750;

// The sync settings' number grammar: the value with surrounding Unicode white space removed,
// an optional "+", ASCII digits, no overflow. Nothing when unset or anything else.
std::optional<std::uint64_t> sync_env_u64(const char* name);

// VELTA_SYNC_STALL_TIMEOUT_SECS clamped to 60..750; else 300.
std::uint64_t sync_stall_timeout_secs();

using SyncLeaseToken = std::uint64_t;

// The lease when it is free (compare-and-set of the held flag); the new generation is the token.
std::optional<SyncLeaseToken> acquire_sync_lease();
// The lease is held and its generation is still `token`.
bool sync_lease_is_current(SyncLeaseToken token);
// Records progress now when `token` is current; otherwise nothing.
void touch_sync_lease(SyncLeaseToken token);
// Frees the lease (times 0, initial catch-up off) when the generation is still `token`;
// otherwise nothing. The generation does not move.
void release_sync_lease(SyncLeaseToken token);
// The current generation.
std::uint64_t sync_lease_generation();

// The initial catch-up flag under its own name.
inline std::atomic<bool>& initial_catch_up() { return catch_up_owns_live_slots(); }

// The slot of the chain tip the start-up ledger replay loaded (0 = not recorded).
void record_loaded_chain_tip_slot(std::uint64_t slot);
std::uint64_t loaded_chain_tip_slot();

// A snapshot restore left the node trusting its post-snapshot state: the post-snapshot trust
// flag is set and the post-snapshot quarantine is not switched off. The flag's owner installs
// its reader at start-up; without one the answer is false.
void set_post_snapshot_trust_source(std::function<bool()> source);
bool bootstrap_trust_active();

// A live lease is held and the backlog register reads 8 blocks or more.
inline constexpr std::uint64_t kSyncBacklogActiveBlocks = 8;
bool sync_backlog_active();

}  // namespace velta::sync
