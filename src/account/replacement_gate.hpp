#pragma once
// The account replacement gate: the account-commit gate of storage seen from the async side.
// Writers of account state take a shared read permit while they write; a snapshot restore
// takes the gate exclusively (an AccountReplacementGuard) while it replaces account state.
// Shared permits are refused while a restore is recorded as incomplete.
//
// The gate is fair, so a task that already holds a permit must not ask for a second one: a
// replacement waiting between the two would hold the second back for ever.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "storage/account_commit_gate.hpp"

namespace velta::runtime {
class RawRwLock;
}

namespace velta::account {

// True while a snapshot restore is recorded as incomplete (set by the restore).
inline std::atomic<bool> SNAPSHOT_RESTORE_IN_PROGRESS{false};

runtime::RawRwLock& ACCOUNT_REPLACEMENT_GATE();

class AccountReplacementGuard {
 public:
  AccountReplacementGuard(std::string reason, runtime::RawRwLock& gate) : reason_(std::move(reason)), gate_(&gate) {}
  AccountReplacementGuard(AccountReplacementGuard&& other) noexcept;
  AccountReplacementGuard& operator=(AccountReplacementGuard&&) = delete;
  AccountReplacementGuard(const AccountReplacementGuard&) = delete;
  AccountReplacementGuard& operator=(const AccountReplacementGuard&) = delete;
  // Runs release_account_replacement_gate.
  ~AccountReplacementGuard();

  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  runtime::RawRwLock* gate_;
};

// Waits for a shared permit; nothing (holding nothing) while a restore is incomplete.
runtime::Task<std::optional<storage::AccountGatePermit>> account_replacement_read_permit();
// Waits until every permit is back, then holds the gate exclusively.
runtime::Task<AccountReplacementGuard> acquire_account_replacement_gate(std::string reason);
// Gives the gate back, clears the in-progress flag and logs the release.
void release_account_replacement_gate(runtime::RawRwLock& gate, const std::string& reason);

bool account_replacement_in_progress();
// Counts replacements that have started; a change tells a long writer that one ran meanwhile.
std::uint64_t account_replacement_epoch();

}  // namespace velta::account
