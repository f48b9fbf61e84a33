#include "enterprise/restore.hpp"

#include <algorithm>

#include "enterprise/services.hpp"
#include "enterprise/state.hpp"
#include "enterprise/webhook.hpp"
#include "storage/enterprise_store.hpp"
#include "storage/shard_blocks.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::enterprise {
namespace {

using StoredPairs = std::vector<std::pair<Bytes, Bytes>>;

StoredPairs restore_scan(const storage::Store& db, std::string_view prefix) {
  const ByteView p(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size());
  return storage::scan_enterprise_prefix(db, p);
}

std::string_view restore_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The key's text with invalid UTF-8 replaced by U+FFFD.
std::string restore_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const std::size_t len = util::utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string restore_key_text(const Bytes& key) { return restore_lossy(restore_text(key)); }

bool restore_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void restore_enterprise_state(const std::shared_ptr<storage::Store>& handle) {
  if (!handle) return;
  const storage::Store& db = *handle;
  auto& maps = enterprise_maps();
  set_enterprise_restoring(true);

  std::size_t kyc = 0, sanctions = 0, travel = 0, audit = 0, clients = 0, revoked = 0, policies = 0, sessions = 0,
              payments = 0, e2e = 0, webhooks = 0, idempotency = 0;

  for (const auto& [key, value] : restore_scan(db, "kyc:")) {
    if (auto r = read_kyc_record(restore_text(value))) {
      upsert_kyc_record(std::move(*r));
      ++kyc;
    }
  }
  for (const auto& [key, value] : restore_scan(db, "sanctions:")) {
    if (auto r = read_sanctions_entry(restore_text(value))) {
      upsert_sanctions_entry(std::move(*r));
      ++sanctions;
    }
  }
  for (const auto& [key, value] : restore_scan(db, "travel_rule:")) {
    const std::string k = restore_key_text(key);
    if (!restore_starts_with(k, "travel_rule:")) continue;
    if (auto r = read_travel_rule(restore_text(value))) {
      record_travel_rule(k.substr(12), std::move(*r));
      ++travel;
    }
  }
  if (auto stored = storage::enterprise_get(db, kTravelRuleThresholdKey)) {
    if (auto n = read_be8(*stored)) {
      maps.travel_rule_threshold.store(*n);
      VLOG_INFO(kPersistenceLogTarget, "[ENTERPRISE] Restored Travel Rule threshold = {} tessel", *n);
    }
  }
  std::uint64_t highest_audit = 0;
  for (const auto& [key, value] : restore_scan(db, "audit:")) {
    if (auto r = read_audit_entry(restore_text(value))) {
      highest_audit = std::max(highest_audit, r->id);
      file_audit_entry(std::move(*r));
      ++audit;
    }
  }
  if (highest_audit != 0) maps.audit_counter.store(highest_audit + 1);
  for (const auto& [key, value] : restore_scan(db, "api_client:")) {
    if (auto r = read_api_client(restore_text(value))) {
      upsert_api_client(std::move(*r));
      ++clients;
    }
  }
  for (const auto& [key, value] : restore_scan(db, "revoked_token:")) {
    const std::string k = restore_key_text(key);
    if (k.size() <= 13 || !restore_starts_with(k, "revoked_token:")) continue;
    revoke_token(k.substr(14));
    ++revoked;
  }
  for (const auto& [key, value] : restore_scan(db, "signing_policy:")) {
    if (auto r = read_signing_policy(restore_text(value))) {
      upsert_signing_policy(std::move(*r));
      ++policies;
    }
  }
  std::uint64_t highest_session = 0;
  for (const auto& [key, value] : restore_scan(db, "signing_session:")) {
    if (auto r = read_signing_session(restore_text(value))) {
      highest_session = std::max(highest_session, session_number(r->session_id));
      std::string id = r->session_id;
      maps.signing_sessions.insert_or_assign(std::move(id), std::move(*r));
      ++sessions;
    }
  }
  if (highest_session != 0) maps.session_counter.store(highest_session + 1);
  for (const auto& [key, value] : restore_scan(db, "iso20022:")) {
    const std::string k = restore_key_text(key);
    if (!restore_starts_with(k, "iso20022:") || restore_starts_with(k, "iso20022_e2e:")) continue;
    if (auto r = read_credit_transfer(restore_text(value))) {
      store_payment_record(k.substr(9), std::move(*r));
      ++payments;
    }
  }
  for (const auto& [key, value] : restore_scan(db, "iso20022_e2e:")) {
    const std::string k = restore_key_text(key);
    if (k.size() <= 12 || !restore_starts_with(k, "iso20022_e2e:")) continue;
    (void)register_end_to_end_id(k.substr(13), restore_lossy(restore_text(value)));
    ++e2e;
  }
  std::uint64_t highest_webhook = 0;
  for (const auto& [key, value] : restore_scan(db, "webhook:")) {
    if (auto r = read_webhook_delivery(restore_text(value))) {
      highest_webhook = std::max(highest_webhook, r->delivery_id);
      file_webhook_delivery(std::move(*r));
      ++webhooks;
    }
  }
  if (highest_webhook != 0 && maps.webhook_counter.load() < highest_webhook + 1) {
    maps.webhook_counter.store(highest_webhook + 1);
  }
  for (const auto& [key, value] : restore_scan(db, "idempotency:")) {
    if (auto r = read_idempotency_record(restore_text(value))) {
      restore_idempotency_record(std::move(*r));
      ++idempotency;
    }
  }
  VLOG_INFO(kPersistenceLogTarget,
            "[ENTERPRISE] Restored durable state: KYC={} sanctions={} travel_rule={} audit={} api_clients={} "
            "revoked_tokens={} signing_policies={} signing_sessions={} iso20022={} e2e_ids={} webhooks={} "
            "idempotency={}",
            kyc, sanctions, travel, audit, clients, revoked, policies, sessions, payments, e2e, webhooks, idempotency);
  set_enterprise_restoring(false);
}

}  // namespace velta::enterprise
