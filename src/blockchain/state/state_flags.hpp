#pragma once
// The process-wide switches that say local state cannot be relied on. None is stored: every
// process starts with all of them false and start-up checks raise them again.
//
//   ACCOUNT_STATE_UNTRUSTED     account state may not match the chain; the node follows and
//                               serves the chain but does not vote (the mark of
//                               storage/account_commit_gate.hpp, raised there);
//   EMERGENCY_RESYNC_REQUESTED  a divergence needs a snapshot resync; one consumer takes it;
//   SNAPSHOT_RESTORE_INCOMPLETE a snapshot restore started and has not committed.
//
// Changes are single sequentially consistent exchanges, so each transition logs exactly once.
// No lock is taken: callable from any thread, under any lock.
#include <atomic>
#include <string_view>

namespace velta::blockchain {

inline std::atomic<bool> EMERGENCY_RESYNC_REQUESTED{false};
inline std::atomic<bool> SNAPSHOT_RESTORE_INCOMPLETE{false};

// Raises the resync request; the raise that finds it down logs "[DIVERGENCE-ESCAPE-HATCH]
// Emergency resync REQUESTED: {reason}. ..." at error, later ones are silent.
void divergence_escape_hatch(std::string_view reason);
bool is_emergency_resync_requested();
// The consumer's side: takes a pending request (true) and lowers it.
bool take_emergency_resync_request();

// Sets the untrusted mark (see storage::mark_account_state_untrusted); whether it was set.
bool mark_account_state_untrusted(std::string_view reason);
// Clears the untrusted mark, logging at warn when it was set; while a snapshot restore is
// incomplete it refuses (an error line on every call) and leaves the mark as it is.
void mark_account_state_trusted(std::string_view reason);
bool is_account_state_untrusted();

bool is_snapshot_restore_incomplete();
void set_snapshot_restore_incomplete(bool incomplete);

}  // namespace velta::blockchain
