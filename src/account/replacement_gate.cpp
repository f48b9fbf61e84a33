#include "account/replacement_gate.hpp"

#include "account/account_caches.hpp"
#include "runtime/sync.hpp"
#include "util/log.hpp"

namespace velta::account {
namespace {
std::atomic<bool> g_replacement_in_progress{false};
std::atomic<std::uint64_t> g_replacement_epoch{0};
}  // namespace

runtime::RawRwLock& ACCOUNT_REPLACEMENT_GATE() { return storage::ACCOUNT_COMMIT_GATE(); }

AccountReplacementGuard::AccountReplacementGuard(AccountReplacementGuard&& other) noexcept
    : reason_(std::move(other.reason_)), gate_(std::exchange(other.gate_, nullptr)) {}

AccountReplacementGuard::~AccountReplacementGuard() {
  if (gate_ != nullptr) release_account_replacement_gate(*gate_, reason_);
}

runtime::Task<std::optional<storage::AccountGatePermit>> account_replacement_read_permit() {
  runtime::RawRwLock& gate = ACCOUNT_REPLACEMENT_GATE();
  co_await gate.lock_shared();
  storage::AccountGatePermit permit(gate);
  if (SNAPSHOT_RESTORE_IN_PROGRESS.load()) co_return std::nullopt;
  co_return std::optional<storage::AccountGatePermit>(std::move(permit));
}

runtime::Task<AccountReplacementGuard> acquire_account_replacement_gate(std::string reason) {
  runtime::RawRwLock& gate = ACCOUNT_REPLACEMENT_GATE();
  co_await gate.lock();
  g_replacement_epoch.fetch_add(1);
  g_replacement_in_progress.store(true);
  VLOG_INFO(kAccountLogTarget, "[ACCOUNT-STATE] Account replacement gate enabled: {}", reason);
  co_return AccountReplacementGuard(std::move(reason), gate);
}

void release_account_replacement_gate(runtime::RawRwLock& gate, const std::string& reason) {
  g_replacement_in_progress.store(false);
  gate.unlock();
  VLOG_INFO(kAccountLogTarget, "[ACCOUNT-STATE] Account replacement gate released: {}", reason);
}

bool account_replacement_in_progress() { return g_replacement_in_progress.load(); }

std::uint64_t account_replacement_epoch() { return g_replacement_epoch.load(); }

}  // namespace velta::account
