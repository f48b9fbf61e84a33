#include "blockchain/state/state_flags.hpp"

#include "blockchain/log_target.hpp"
#include "storage/account_commit_gate.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

void divergence_escape_hatch(std::string_view reason) {
  if (EMERGENCY_RESYNC_REQUESTED.exchange(true)) return;
  VLOG_ERROR(kChainLogTarget,
             "[DIVERGENCE-ESCAPE-HATCH] Emergency resync REQUESTED: {}. Auto-resync via snapshot will trigger on "
             "next sync cycle.",
             reason);
}

bool is_emergency_resync_requested() { return EMERGENCY_RESYNC_REQUESTED.load(); }

bool take_emergency_resync_request() { return EMERGENCY_RESYNC_REQUESTED.exchange(false); }

bool mark_account_state_untrusted(std::string_view reason) { return storage::mark_account_state_untrusted(reason); }

void mark_account_state_trusted(std::string_view reason) {
  if (SNAPSHOT_RESTORE_INCOMPLETE.load()) {
    VLOG_ERROR(kChainLogTarget,
               "[ACCOUNT-STATE] Refusing to mark state trusted while an incomplete snapshot restore is recorded ({})",
               reason);
    return;
  }
  if (!storage::exchange_account_state_untrusted(false)) return;
  VLOG_WARN(kChainLogTarget, "[ACCOUNT-STATE] Account state trusted again: {}", reason);
}

bool is_account_state_untrusted() { return storage::account_state_untrusted(); }

bool is_snapshot_restore_incomplete() { return SNAPSHOT_RESTORE_INCOMPLETE.load(); }

void set_snapshot_restore_incomplete(bool incomplete) { SNAPSHOT_RESTORE_INCOMPLETE.store(incomplete); }

}  // namespace velta::blockchain
