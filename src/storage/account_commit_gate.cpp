#include "storage/account_commit_gate.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "storage/database.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace {
std::atomic<bool> g_untrusted{false};
}  // namespace

runtime::RawRwLock& ACCOUNT_COMMIT_GATE() {
  static runtime::RawRwLock gate;
  return gate;
}

AccountGatePermit& AccountGatePermit::operator=(AccountGatePermit&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->unlock_shared();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

AccountGatePermit::~AccountGatePermit() {
  if (gate_ != nullptr) gate_->unlock_shared();
}

std::optional<AccountGatePermit> acquire_account_commit_gate() {
  runtime::RawRwLock& gate = ACCOUNT_COMMIT_GATE();
  if (!gate.try_lock_shared()) {
    // Wait on a private context driven by this thread: the grant resumes it here.
    boost::asio::io_context ctx(1);
    runtime::detail::drive_context(ctx, gate.lock_shared(), {});
  }
  AccountGatePermit hold(gate);
  if (g_untrusted.load()) return std::nullopt;
  return hold;
}

bool mark_account_state_untrusted(std::string_view reason) {
  if (g_untrusted.exchange(true)) return true;
  VLOG_ERROR(kStorageLogTarget,
             "🚨 [ACCOUNT-STATE] Marked account state UNTRUSTED: {}. Validator voting is disabled until "
             "snapshot/account commit repair completes.",
             reason);
  return false;
}

bool account_state_untrusted() { return g_untrusted.load(); }

bool exchange_account_state_untrusted(bool untrusted) { return g_untrusted.exchange(untrusted); }

void clear_account_state_untrusted_for_testing() { g_untrusted.store(false); }

}  // namespace velta::storage
