#include "enterprise/state.hpp"

#include <charconv>
#include <chrono>
#include <mutex>

#include "storage/enterprise_store.hpp"
#include "storage/store.hpp"

namespace velta::enterprise {
namespace {

struct ClockCell {
  std::mutex mutex;
  std::function<std::uint64_t()> clock;
};

ClockCell& clock_cell() {
  static ClockCell cell;
  return cell;
}

struct DbCell {
  std::mutex mutex;
  std::shared_ptr<storage::Store> db;
  std::atomic<bool> restoring{false};
  // Serialise the read-compare-write of the two stored counters.
  std::mutex session_counter_mutex;
  std::mutex webhook_counter_mutex;
};

DbCell& db_cell() {
  static DbCell cell;
  return cell;
}

std::string state_padded_id(std::string_view prefix, std::uint64_t id) {
  std::string digits = std::to_string(id);
  std::string out(prefix);
  out.append(20 - digits.size(), '0');
  out += digits;
  return out;
}

std::string state_join(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  out += id;
  return out;
}

// Writes `counter_key` := id + 1 unless it already holds more than id.
void state_raise_counter(storage::Store& db, std::string_view counter_key, std::uint64_t id) {
  auto stored = storage::enterprise_get(db, counter_key);
  if (stored) {
    if (auto n = read_be8(*stored); n && id < *n) return;
  }
  storage::enterprise_put(db, counter_key, be8_text(id + 1));
}

constexpr std::uint64_t kIdempotencySweepEvery = 1024;

bool idempotency_live(const IdempotencyRecord& r, std::uint64_t now) {
  return now - r.created_at < kIdempotencyLifetimeSecs;  // wraps: a future stamp is expired
}

}  // namespace

std::uint64_t now_unix_secs() {
  {
    auto& cell = clock_cell();
    std::lock_guard lock(cell.mutex);
    if (cell.clock) return cell.clock();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void set_enterprise_clock(std::function<std::uint64_t()> clock) {
  auto& cell = clock_cell();
  std::lock_guard lock(cell.mutex);
  cell.clock = std::move(clock);
}

void register_enterprise_db(std::shared_ptr<storage::Store> db) {
  auto& cell = db_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.db) cell.db = std::move(db);
}

std::shared_ptr<storage::Store> enterprise_db() {
  auto& cell = db_cell();
  std::lock_guard lock(cell.mutex);
  return cell.db;
}

void reset_enterprise_db_for_testing() {
  auto& cell = db_cell();
  std::lock_guard lock(cell.mutex);
  cell.db.reset();
}

bool enterprise_restoring() { return db_cell().restoring.load(); }
void set_enterprise_restoring(bool on) { db_cell().restoring.store(on); }

std::shared_ptr<storage::Store> writable_enterprise_db() {
  if (enterprise_restoring()) return nullptr;
  return enterprise_db();
}

std::string kyc_key(std::string_view address) { return state_join("kyc:", address); }
std::string sanctions_key(std::string_view identifier) { return state_join("sanctions:", identifier); }
std::string travel_rule_key(std::string_view tx_hash) { return state_join("travel_rule:", tx_hash); }
std::string audit_key(std::uint64_t id) { return state_padded_id("audit:", id); }
std::string api_client_key(std::string_view client_id) { return state_join("api_client:", client_id); }
std::string revoked_token_key(std::string_view token) { return state_join("revoked_token:", token); }
std::string signing_policy_key(std::string_view address) { return state_join("signing_policy:", address); }
std::string signing_session_key(std::string_view session_id) { return state_join("signing_session:", session_id); }
std::string payment_key(std::string_view tx_hash) { return state_join("iso20022:", tx_hash); }
std::string e2e_key(std::string_view end_to_end_id) { return state_join("iso20022_e2e:", end_to_end_id); }
std::string idempotency_map_key(std::string_view client_id, std::string_view key) {
  std::string out(client_id);
  out += ':';
  out += key;
  return out;
}
std::string idempotency_key(std::string_view client_id, std::string_view key) {
  return state_join("idempotency:", idempotency_map_key(client_id, key));
}
std::string webhook_key(std::uint64_t id) { return state_padded_id("webhook:", id); }

std::string be8_text(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::optional<std::uint64_t> read_be8(ByteView bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

std::uint64_t session_number(std::string_view session_id) {
  constexpr std::string_view kPrefix = "session_";
  if (session_id.substr(0, kPrefix.size()) != kPrefix) return 0;
  std::string_view rest = session_id.substr(kPrefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return n;
}

EnterpriseMaps& enterprise_maps() {
  static EnterpriseMaps maps;
  return maps;
}

void reset_enterprise_maps_for_testing() {
  auto& m = enterprise_maps();
  m.kyc.clear();
  m.sanctions.clear();
  m.travel_rule.clear();
  m.audit.clear();
  m.api_clients.clear();
  m.revoked_tokens.clear();
  m.signing_policies.clear();
  m.signing_sessions.clear();
  m.window_usage.clear();
  m.payments.clear();
  m.e2e_index.clear();
  m.webhooks.clear();
  m.webhook_dead_letters.clear();
  m.idempotency.clear();
  m.audit_counter = 1;
  m.session_counter = 1;
  m.webhook_counter = 1;
  m.travel_rule_threshold = kDefaultTravelRuleThreshold;
}

void persist_kyc_record(storage::Store& db, const KycRecord& r) {
  storage::enterprise_put(db, kyc_key(r.account_address), to_stored(r));
}
void persist_sanctions_entry(storage::Store& db, const SanctionsEntry& r) {
  storage::enterprise_put(db, sanctions_key(r.identifier), to_stored(r));
}
void persist_travel_rule(storage::Store& db, std::string_view tx_hash, const TravelRuleData& r) {
  storage::enterprise_put(db, travel_rule_key(tx_hash), travel_rule_to_stored(r));
}
void persist_audit_entry(storage::Store& db, const AuditLogEntry& r) {
  storage::enterprise_put(db, audit_key(r.id), to_stored(r));
  storage::enterprise_put(db, kAuditCounterKey, be8_text(r.id));
}
void persist_api_client(storage::Store& db, const ApiClient& r) {
  storage::enterprise_put(db, api_client_key(r.client_id), to_stored(r));
}
void persist_signing_policy(storage::Store& db, const SigningPolicy& r) {
  storage::enterprise_put(db, signing_policy_key(r.account_address), to_stored(r));
}
void persist_signing_session(storage::Store& db, const SigningSession& r) {
  storage::enterprise_put(db, signing_session_key(r.session_id), to_stored(r));
  std::lock_guard lock(db_cell().session_counter_mutex);
  state_raise_counter(db, kSessionCounterKey, session_number(r.session_id));
}
void persist_credit_transfer(storage::Store& db, std::string_view tx_hash, const CreditTransferTransaction& r) {
  storage::enterprise_put(db, payment_key(tx_hash), to_stored(r));
}
void persist_webhook_delivery(storage::Store& db, const WebhookDelivery& r) {
  storage::enterprise_put(db, webhook_key(r.delivery_id), to_stored(r));
  std::lock_guard lock(db_cell().webhook_counter_mutex);
  state_raise_counter(db, kWebhookCounterKey, r.delivery_id);
}

std::vector<SanctionsEntry> list_sanctions_entries() {
  std::vector<SanctionsEntry> out;
  enterprise_maps().sanctions.for_each([&](const std::string&, const SanctionsEntry& e) { out.push_back(e); });
  return out;
}

bool remove_sanctions_entry(const std::string& identifier) {
  if (!enterprise_maps().sanctions.erase(identifier)) return false;
  if (auto db = writable_enterprise_db()) storage::enterprise_delete(*db, sanctions_key(identifier));
  return true;
}

KycLevel effective_kyc_level(const std::string& address) {
  auto record = enterprise_maps().kyc.get(address);
  if (!record) return KycLevel::None;
  // A clock before 1970 reads 0 and applies no expiry.
  const std::uint64_t now = now_unix_secs();
  if (record->expires_at && now != 0 && *record->expires_at < now) return KycLevel::None;
  return record->level;
}

std::optional<IdempotencyRecord> get_idempotency_record(const std::string& client_id, const std::string& key) {
  auto& map = enterprise_maps().idempotency;
  const std::string map_key = idempotency_map_key(client_id, key);
  auto found = map.get(map_key);
  if (!found) return std::nullopt;
  // "a:b"+"c" and "a"+"b:c" share a map key: only the record of this very pair counts.
  if (found->client_id != client_id || found->key != key) return std::nullopt;
  const std::uint64_t now = now_unix_secs();
  if (idempotency_live(*found, now)) return found;
  const IdempotencyRecord expired = *found;
  map.erase_if(map_key, [&](const IdempotencyRecord& current) { return current == expired; });
  return std::nullopt;
}

void store_idempotency_record(const std::string& client_id, const std::string& key, std::uint16_t status_code,
                              std::string response_body) {
  // Expired records of keys never asked again would stay in memory: every so many stores
  // sweep them (their stored copies stay).
  static std::atomic<std::uint64_t> stores{0};
  if (++stores % kIdempotencySweepEvery == 0) sweep_expired_idempotency_records();
  IdempotencyRecord r{key, client_id, status_code, std::move(response_body), now_unix_secs()};
  enterprise_maps().idempotency.insert_or_assign(idempotency_map_key(client_id, key), r);
  if (auto db = writable_enterprise_db()) storage::enterprise_put(*db, idempotency_key(client_id, key), to_stored(r));
}

void restore_idempotency_record(IdempotencyRecord record) {
  if (!idempotency_live(record, now_unix_secs())) return;
  std::string map_key = idempotency_map_key(record.client_id, record.key);
  enterprise_maps().idempotency.insert_or_assign(std::move(map_key), std::move(record));
}

std::size_t sweep_expired_idempotency_records() {
  const std::uint64_t now = now_unix_secs();
  return enterprise_maps().idempotency.retain(
      [&](const std::string&, IdempotencyRecord& r) { return idempotency_live(r, now); });
}

}  // namespace velta::enterprise
