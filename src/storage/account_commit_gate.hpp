#pragma once
// The account-commit gate and the account-state trust mark. Writers of account state (the
// replay of pending commits among them) hold the gate shared; a snapshot restore holds it
// exclusively while it replaces account state. The gate is one fair asynchronous read/write
// lock: a waiting replacement holds back the shared requests that come after it. While
// account state is marked untrusted, the blocking commit permit is refused.
#include <optional>
#include <string_view>
#include <utility>

namespace velta::runtime {
class RawRwLock;
}

namespace velta::storage {

runtime::RawRwLock& ACCOUNT_COMMIT_GATE();

// A shared hold of the gate, given back when it goes.
class AccountGatePermit {
 public:
  explicit AccountGatePermit(runtime::RawRwLock& gate) : gate_(&gate) {}
  AccountGatePermit(AccountGatePermit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  AccountGatePermit& operator=(AccountGatePermit&& other) noexcept;
  AccountGatePermit(const AccountGatePermit&) = delete;
  AccountGatePermit& operator=(const AccountGatePermit&) = delete;
  ~AccountGatePermit();

 private:
  runtime::RawRwLock* gate_;
};

// For threads outside the runtime's workers: waits for a shared hold; gives none (holding
// nothing) when account state is untrusted.
std::optional<AccountGatePermit> acquire_account_commit_gate();

// Sets the untrusted mark once, logging "🚨 [ACCOUNT-STATE] Marked account state UNTRUSTED:
// {}. Validator voting is disabled until snapshot/account commit repair completes."; a
// second call does nothing. Returns whether the mark was already set.
bool mark_account_state_untrusted(std::string_view reason);
bool account_state_untrusted();
// Stores `untrusted` in the mark (one sequentially consistent exchange, nothing logged) and
// gives the value it replaced: for the operation that clears it, which logs itself.
bool exchange_account_state_untrusted(bool untrusted);

// Clears the mark; for tests only.
void clear_account_state_untrusted_for_testing();

}  // namespace velta::storage
