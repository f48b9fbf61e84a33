#pragma once
// The enterprise operations: compliance screening, custody signing policies and sessions,
// API clients, revoked tokens, the audit log, payment records,
// the sandbox faucet and dry run. Each changes its map first and then writes the stored copy
// under the write rule (state.hpp); store calls block, so async callers run them on the
// blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "enterprise/records.hpp"
#include "util/result.hpp"

namespace velta::enterprise {

// ---- Compliance ----
struct ScreeningResult {
  enum class Kind : std::uint8_t { Clear, PotentialMatch, Blocked };
  Kind kind = Kind::Clear;
  std::string text;  // details of PotentialMatch, reason of Blocked
  bool operator==(const ScreeningResult&) const = default;
};

struct ComplianceResult {
  bool passed = true;
  bool sanctions_clear = true;
  bool kyc_sufficient = true;
  bool travel_rule_satisfied = true;
  std::vector<std::string> errors;
};

ScreeningResult screen_address(const std::string& address);
// "Sender blocked by sanctions: {}" or "Recipient blocked by sanctions: {}", or nothing.
std::optional<std::string> screen_recipient(const std::string& sender, const std::string& recipient);
ComplianceResult compliance_check(const std::string& sender, const std::string& recipient, KycLevel required,
                                  u128 amount, const std::optional<TravelRuleData>& travel_rule);
void upsert_kyc_record(KycRecord record);
std::optional<KycRecord> get_kyc_record(const std::string& address);
void upsert_sanctions_entry(SanctionsEntry entry);
KycLevel required_kyc_level();

// ---- Custody signing ----
struct PolicyViolation {
  std::string rule;
  std::string message;
  bool operator==(const PolicyViolation&) const = default;
};

std::optional<SigningPolicy> get_signing_policy(const std::string& address);
void upsert_signing_policy(SigningPolicy policy);
// Empty when allowed (the transfer is then counted in the account's window).
std::vector<PolicyViolation> check_signing_policy(const std::string& from, const std::string& to, u128 amount);
SigningSession create_signing_session(const std::string& account_address, const std::string& to_address,
                                      std::uint32_t required_approvals, u128 amount, std::uint64_t ttl_seconds);
std::optional<SigningSession> get_signing_session(const std::string& session_id);
Result<SigningSession> approve_signing_session(const std::string& session_id, const std::string& approver,
                                               const std::string& signature);

// ---- API clients and revoked tokens ----
// (The partner rate limiter is security::ClientRateLimiter.)
void upsert_api_client(ApiClient client);
std::vector<ApiClient> list_api_clients();
void revoke_token(const std::string& token);

// ---- Audit log ----
std::uint64_t append_audit_entry(std::string actor, AuditAction action, std::optional<std::string> ip_address);
void file_audit_entry(AuditLogEntry entry);
// Entries with id >= offset, lowest id first, at most `limit`.
std::vector<AuditLogEntry> list_audit_entries(std::uint64_t offset, std::uint64_t limit);

// ---- Payments ----
void store_payment_record(const std::string& tx_hash, CreditTransferTransaction record);
std::optional<CreditTransferTransaction> get_payment_record(const std::string& tx_hash);
// "end_to_end_id '{}' already used by tx {}" when the id is registered already.
Status register_end_to_end_id(const std::string& end_to_end_id, const std::string& tx_hash);

// ---- Sandbox ----
inline constexpr std::uint64_t kSandboxFaucetMaxDrips = 10'000;
inline constexpr std::uint64_t kSandboxFaucetDripAmount = 10'000'000'000;

struct DryRunStateChange {
  std::string account;
  std::string field = "balance";
  std::string before;
  std::string after;
  bool operator==(const DryRunStateChange&) const = default;
};

struct DryRunResult {
  bool success = false;
  std::vector<DryRunStateChange> state_changes;
  std::uint64_t estimated_fee_tessel = 0;
  std::uint64_t compute_units_used = 200;
  std::optional<std::string> error;
};

bool sandbox_mode();
std::uint64_t sandbox_drips_used();
// Test hook: no operator switch exists.
void set_sandbox_mode_for_testing(bool on);
void reset_sandbox_drips_for_testing();
Result<std::uint64_t> sandbox_faucet_drip(const std::string& address);
DryRunResult sandbox_dry_run(const std::string& from, const std::string& to, std::uint64_t fee, u128 amount,
                             u128 from_balance, u128 to_balance);
nlohmann::json dry_run_to_json(const DryRunResult& result);

}  // namespace velta::enterprise
