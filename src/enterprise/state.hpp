#pragma once
// The process-wide enterprise state: the live maps, the counters, the database handle that
// write-through goes to, the restore flag, the keys of the enterprise family and the writers
// of the stored copies. One replaceable wall clock (Unix seconds) serves every enterprise
// operation.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "enterprise/records.hpp"
#include "util/bytes.hpp"
#include "util/sharded_map.hpp"

namespace velta::storage {
class Store;
}

namespace velta::enterprise {

inline constexpr std::string_view kPersistenceLogTarget = "velta_blockchain::enterprise::persistence";
inline constexpr std::uint64_t kDefaultTravelRuleThreshold = 1'000'000'000'000;
inline constexpr std::uint64_t kIdempotencyLifetimeSecs = 86'400;

// ---- Clock ----
// Unix seconds; 0 before 1970.
std::uint64_t now_unix_secs();
// Replaces the clock (empty: the system clock).
void set_enterprise_clock(std::function<std::uint64_t()> clock);

// ---- Database handle and the write rule ----
// Sets the handle once; a later call keeps the first.
void register_enterprise_db(std::shared_ptr<storage::Store> db);
std::shared_ptr<storage::Store> enterprise_db();
// Test hook: forgets the registered handle.
void reset_enterprise_db_for_testing();
bool enterprise_restoring();
void set_enterprise_restoring(bool on);
// The handle when a gated write may happen (registered, no restore running), else null.
std::shared_ptr<storage::Store> writable_enterprise_db();

// ---- Keys ----
std::string kyc_key(std::string_view address);
std::string sanctions_key(std::string_view identifier);
std::string travel_rule_key(std::string_view tx_hash);
std::string audit_key(std::uint64_t id);
std::string api_client_key(std::string_view client_id);
std::string revoked_token_key(std::string_view token);
std::string signing_policy_key(std::string_view address);
std::string signing_session_key(std::string_view session_id);
std::string payment_key(std::string_view tx_hash);
std::string e2e_key(std::string_view end_to_end_id);
std::string idempotency_map_key(std::string_view client_id, std::string_view key);
std::string idempotency_key(std::string_view client_id, std::string_view key);
std::string webhook_key(std::uint64_t id);
inline constexpr std::string_view kTravelRuleThresholdKey = "travel_rule_threshold";
inline constexpr std::string_view kAuditCounterKey = "audit_counter";
inline constexpr std::string_view kSessionCounterKey = "session_counter";
inline constexpr std::string_view kWebhookCounterKey = "webhook_counter";

std::string be8_text(std::uint64_t v);
// The big-endian number of exactly 8 bytes.
std::optional<std::uint64_t> read_be8(ByteView bytes);
// The number of "session_<n>" (one leading "+" accepted); 0 for any other form.
std::uint64_t session_number(std::string_view session_id);

// ---- Maps and scalars ----
struct WindowTally {
  u128 used = 0;
  std::uint64_t window_start = 0;
};

struct EnterpriseMaps {
  util::ShardedMap<std::string, KycRecord> kyc;
  util::ShardedMap<std::string, SanctionsEntry> sanctions;
  util::ShardedMap<std::string, TravelRuleData> travel_rule;
  util::ShardedMap<std::uint64_t, AuditLogEntry> audit;
  util::ShardedMap<std::string, ApiClient> api_clients;
  util::ShardedMap<std::string, std::uint64_t> revoked_tokens;
  util::ShardedMap<std::string, SigningPolicy> signing_policies;
  util::ShardedMap<std::string, SigningSession> signing_sessions;
  util::ShardedMap<std::string, WindowTally> window_usage;
  util::ShardedMap<std::string, CreditTransferTransaction> payments;
  util::ShardedMap<std::string, std::string> e2e_index;
  util::ShardedMap<std::uint64_t, WebhookDelivery> webhooks;
  util::ShardedMap<std::uint64_t, WebhookDelivery> webhook_dead_letters;
  util::ShardedMap<std::string, IdempotencyRecord> idempotency;

  std::atomic<std::uint64_t> audit_counter{1};
  std::atomic<std::uint64_t> session_counter{1};
  std::atomic<std::uint64_t> webhook_counter{1};
  std::atomic<std::uint64_t> travel_rule_threshold{kDefaultTravelRuleThreshold};
};

EnterpriseMaps& enterprise_maps();
// Test hook: empties every map and puts the scalars back to their initial values.
void reset_enterprise_maps_for_testing();

// ---- Writers of the stored copies (the callers apply the write rule) ----
void persist_kyc_record(storage::Store& db, const KycRecord& r);
void persist_sanctions_entry(storage::Store& db, const SanctionsEntry& r);
void persist_travel_rule(storage::Store& db, std::string_view tx_hash, const TravelRuleData& r);
void persist_audit_entry(storage::Store& db, const AuditLogEntry& r);
void persist_api_client(storage::Store& db, const ApiClient& r);
void persist_signing_policy(storage::Store& db, const SigningPolicy& r);
// Also raises "session_counter" to one above the session's number; serialised.
void persist_signing_session(storage::Store& db, const SigningSession& r);
void persist_credit_transfer(storage::Store& db, std::string_view tx_hash, const CreditTransferTransaction& r);
// Also raises "webhook_counter" to one above the delivery id; serialised.
void persist_webhook_delivery(storage::Store& db, const WebhookDelivery& r);

// ---- Sanctions list, idempotency and KYC level ----
std::vector<SanctionsEntry> list_sanctions_entries();
bool remove_sanctions_entry(const std::string& identifier);
KycLevel effective_kyc_level(const std::string& address);

std::optional<IdempotencyRecord> get_idempotency_record(const std::string& client_id, const std::string& key);
void store_idempotency_record(const std::string& client_id, const std::string& key, std::uint16_t status_code,
                              std::string response_body);
void restore_idempotency_record(IdempotencyRecord record);
// Drops the expired records from memory (their stored copies stay); the number dropped.
std::size_t sweep_expired_idempotency_records();

}  // namespace velta::enterprise
