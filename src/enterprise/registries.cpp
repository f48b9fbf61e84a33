#include <fmt/format.h>

#include <algorithm>

#include "enterprise/services.hpp"
#include "enterprise/state.hpp"
#include "storage/enterprise_store.hpp"
#include "storage/store.hpp"

namespace velta::enterprise {

void upsert_api_client(ApiClient client) {
  enterprise_maps().api_clients.insert_or_assign(client.client_id, client);
  if (auto db = writable_enterprise_db()) persist_api_client(*db, client);
}

std::vector<ApiClient> list_api_clients() {
  std::vector<ApiClient> out;
  enterprise_maps().api_clients.for_each([&](const std::string&, const ApiClient& c) { out.push_back(c); });
  return out;
}

void revoke_token(const std::string& token) {
  const std::uint64_t now = now_unix_secs();
  enterprise_maps().revoked_tokens.insert_or_assign(token, now);
  if (auto db = writable_enterprise_db()) storage::enterprise_put(*db, revoked_token_key(token), be8_text(now));
}

std::uint64_t append_audit_entry(std::string actor, AuditAction action, std::optional<std::string> ip_address) {
  AuditLogEntry entry;
  entry.id = enterprise_maps().audit_counter.fetch_add(1);
  entry.timestamp = now_unix_secs();
  entry.actor = std::move(actor);
  entry.action = std::move(action);
  entry.ip_address = std::move(ip_address);
  enterprise_maps().audit.insert_or_assign(entry.id, entry);
  if (auto db = writable_enterprise_db()) persist_audit_entry(*db, entry);
  return entry.id;
}

void file_audit_entry(AuditLogEntry entry) {
  const std::uint64_t id = entry.id;
  enterprise_maps().audit.insert_or_assign(id, std::move(entry));
}

std::vector<AuditLogEntry> list_audit_entries(std::uint64_t offset, std::uint64_t limit) {
  std::vector<AuditLogEntry> out;
  enterprise_maps().audit.for_each([&](const std::uint64_t& id, const AuditLogEntry& e) {
    if (id >= offset) out.push_back(e);
  });
  std::sort(out.begin(), out.end(), [](const AuditLogEntry& a, const AuditLogEntry& b) { return a.id < b.id; });
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

void store_payment_record(const std::string& tx_hash, CreditTransferTransaction record) {
  enterprise_maps().payments.insert_or_assign(tx_hash, record);
  if (auto db = writable_enterprise_db()) persist_credit_transfer(*db, tx_hash, record);
}

std::optional<CreditTransferTransaction> get_payment_record(const std::string& tx_hash) {
  return enterprise_maps().payments.get(tx_hash);
}

Status register_end_to_end_id(const std::string& end_to_end_id, const std::string& tx_hash) {
  auto& index = enterprise_maps().e2e_index;
  if (!index.try_insert(end_to_end_id, tx_hash)) {
    const std::string used_by = index.get(end_to_end_id).value_or(std::string());
    return Err(fmt::format("end_to_end_id '{}' already used by tx {}", end_to_end_id, used_by));
  }
  if (auto db = writable_enterprise_db()) storage::enterprise_put(*db, e2e_key(end_to_end_id), tx_hash);
  return {};
}

}  // namespace velta::enterprise
