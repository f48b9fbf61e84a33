#include "storage/account_commit_gate.hpp"

#include <atomic>

#include "storage/database.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace {
std::atomic<bool> g_untrusted{false};
}  // namespace

std::shared_mutex& ACCOUNT_COMMIT_GATE() {
  static std::shared_mutex gate;
  return gate;
}

std::optional<std::shared_lock<std::shared_mutex>> acquire_account_commit_gate() {
  std::shared_lock hold(ACCOUNT_COMMIT_GATE());
  if (g_untrusted.load()) return std::nullopt;
  return hold;
}

void mark_account_state_untrusted(std::string_view reason) {
  if (g_untrusted.exchange(true)) return;
  VLOG_ERROR(kStorageLogTarget,
             "🚨 [ACCOUNT-STATE] Marked account state UNTRUSTED: {}. Validator voting is disabled until "
             "snapshot/account commit repair completes.",
             reason);
}

bool account_state_untrusted() { return g_untrusted.load(); }

void clear_account_state_untrusted_for_testing() { g_untrusted.store(false); }

}  // namespace velta::storage
