#pragma once
// The account-commit gate and the account-state trust mark. Block and account commit
// paths (the replay of pending commits among them) hold the gate shared; a snapshot
// restore holds it exclusively while it replaces account state. While account state is
// marked untrusted, commits are refused.
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace velta::storage {

std::shared_mutex& ACCOUNT_COMMIT_GATE();

// Waits for a shared hold; gives none (holding nothing) when account state is untrusted.
std::optional<std::shared_lock<std::shared_mutex>> acquire_account_commit_gate();

// Sets the untrusted mark once, logging "🚨 [ACCOUNT-STATE] Marked account state UNTRUSTED:
// {}. Validator voting is disabled until snapshot/account commit repair completes."; a
// second call does nothing.
void mark_account_state_untrusted(std::string_view reason);
bool account_state_untrusted();

// Clears the mark; for tests only.
void clear_account_state_untrusted_for_testing();

}  // namespace velta::storage
