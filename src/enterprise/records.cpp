#include "enterprise/records.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/value_reader.hpp"
#include "json/writer.hpp"

namespace velta::enterprise {
namespace {

using nlohmann::json;
using velta::json::assign;
using velta::json::Field;
using velta::json::JResult;
using velta::json::JStatus;
using velta::json::Presence;
using velta::json::Reader;
using velta::json::RecordTable;
using velta::json::Writer;

constexpr std::array<std::string_view, 5> kKycLevelNames = {"None", "Basic", "Intermediate", "Full",
                                                            "Institutional"};
constexpr std::array<std::string_view, 8> kScopeNames = {"ReadChain",      "SubmitTransaction", "CreateAccount",
                                                         "Compliance",     "Reconciliation",    "Custody",
                                                         "PaymentSubmit",  "Admin"};
constexpr std::array<std::string_view, 5> kSessionStatusNames = {"Pending", "Approved", "Executed", "Expired",
                                                                 "Rejected"};
constexpr std::array<std::string_view, 10> kPurposeNames = {"SALA", "TRADE", "TAXS", "TREA", "SUPP",
                                                            "DIVD", "STKE",  "VALR", "BRDG", "OTHR"};
constexpr std::array<std::string_view, 5> kPaymentStatusNames = {"ACSP", "ACSC", "RJCT", "PDNG", "CANC"};
constexpr std::array<std::string_view, 4> kSanctionsResultNames = {"Clear", "PotentialMatch", "Blocked",
                                                                   "NotScreened"};
constexpr std::array<std::string_view, 4> kWebhookStatusNames = {"Pending", "Delivered", "Retrying",
                                                                 "DeadLettered"};
constexpr std::array<std::string_view, 4> kProviderNames = {"Software", "Pkcs11", "CloudKms", "RemoteSigning"};
constexpr std::array<std::string_view, 12> kAuditActionNames = {
    "AccountFrozen",   "AccountUnfrozen", "KycUpdated",      "SanctionsEntryAdded", "SanctionsEntryRemoved",
    "TravelRuleThresholdChanged", "ApiKeyCreated", "ApiKeyRevoked", "ValidatorSlashed", "GovernanceAction",
    "BridgeAttestation", "Custom"};

// ---- reading helpers ----

JResult<std::optional<std::string>> rec_opt_text(Reader& r) { return velta::json::read_optional(r, velta::json::read_text); }
JResult<std::optional<std::uint64_t>> rec_opt_u64(Reader& r) { return velta::json::read_optional(r, velta::json::read_u64); }
JResult<std::optional<std::uint16_t>> rec_opt_u16(Reader& r) { return velta::json::read_optional(r, velta::json::read_u16); }

template <class E, std::size_t N>
JResult<E> rec_enum(Reader& r, const std::array<std::string_view, N>& names, std::string_view enum_name) {
  auto i = velta::json::read_enum(r, names, enum_name);
  if (!i) return Err(std::move(i.error()));
  return static_cast<E>(*i);
}

template <class Rec, std::size_t N>
JResult<Rec> rec_read_text(std::string_view text, const RecordTable<Rec, N>& table) {
  return velta::json::read_whole_text(text, [&](Reader& r) { return velta::json::read_record(r, table); });
}

#define REC_FIELD(Rec, member, presence, reader)                                                           \
  Field<Rec> {                                                                                              \
    #member, Presence::presence, [](Reader& r, Rec& x) -> JStatus { return assign(x.member, reader(r)); }, \
        nullptr                                                                                             \
  }

JResult<KycLevel> rec_kyc_level(Reader& r) { return rec_enum<KycLevel>(r, kKycLevelNames, "KycLevel"); }

const RecordTable<KycRecord, 10> kKycTable{"KycRecord",
                                           {{
                                               REC_FIELD(KycRecord, account_address, Required, velta::json::read_text),
                                               REC_FIELD(KycRecord, level, Required, rec_kyc_level),
                                               REC_FIELD(KycRecord, provider, Required, velta::json::read_text),
                                               REC_FIELD(KycRecord, verified_at, Required, velta::json::read_u64),
                                               REC_FIELD(KycRecord, expires_at, Optional, rec_opt_u64),
                                               REC_FIELD(KycRecord, legal_name, Optional, rec_opt_text),
                                               REC_FIELD(KycRecord, country, Optional, rec_opt_text),
                                               REC_FIELD(KycRecord, lei, Optional, rec_opt_text),
                                               REC_FIELD(KycRecord, is_vasp, Required, velta::json::read_bool),
                                               REC_FIELD(KycRecord, vasp_id, Optional, rec_opt_text),
                                           }}};

const RecordTable<SanctionsEntry, 4> kSanctionsTable{
    "SanctionsEntry",
    {{
        REC_FIELD(SanctionsEntry, identifier, Required, velta::json::read_text),
        REC_FIELD(SanctionsEntry, list_source, Required, velta::json::read_text),
        REC_FIELD(SanctionsEntry, reason, Required, velta::json::read_text),
        REC_FIELD(SanctionsEntry, added_date, Required, velta::json::read_text),
    }}};

// ---- tagged unions ----

// A variant that carries fields: its fields object or array. `names` lists every variant;
// `unit` tells which variants carry none.
struct TaggedRead {
  std::size_t index = 0;
};

// Reads the tag of an externally tagged union. For a unit variant given as a string the
// value is consumed; for a one-key object the reader stays before the key's value and
// `in_object` is set.
JResult<std::size_t> rec_read_tag(Reader& r, std::span<const std::string_view> names, std::string_view enum_name,
                                  bool& in_object, const std::vector<bool>& unit) {
  auto kind = r.peek();
  if (!kind) return Err(std::move(kind.error()));
  std::string expected = "enum " + std::string(enum_name);
  auto lookup = [&](const std::string& name) -> JResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return Err(r.error(velta::json::unknown_variant_message(name, names)));
  };
  if (*kind == velta::json::Kind::String) {
    auto name = r.read_string(expected);
    if (!name) return Err(std::move(name.error()));
    auto i = lookup(*name);
    if (!i) return i;
    if (!unit[*i]) return Err(r.error(velta::json::invalid_type_message("unit variant", "struct variant")));
    in_object = false;
    return i;
  }
  if (*kind != velta::json::Kind::Object) return Err(r.invalid_type(expected));
  if (auto st = r.enter_object(expected); !st) return Err(std::move(st.error()));
  auto key = r.next_key();
  if (!key) return Err(std::move(key.error()));
  if (!key->has_value()) return Err(r.error(velta::json::invalid_length_message(0, "a map with a single key")));
  in_object = true;
  return lookup(**key);
}

JStatus rec_close_tag(Reader& r) {
  auto end = r.next_key();
  if (!end) return Err(std::move(end.error()));
  if (end->has_value()) return Err(r.error("expected value"));
  return {};
}

const RecordTable<Pkcs11Provider, 2> kPkcs11Table{
    "variant SigningProvider::Pkcs11",
    {{
        REC_FIELD(Pkcs11Provider, slot_id, Required, velta::json::read_u64),
        REC_FIELD(Pkcs11Provider, token_label, Required, velta::json::read_text),
    }}};
const RecordTable<CloudKmsProvider, 3> kCloudKmsTable{
    "variant SigningProvider::CloudKms",
    {{
        REC_FIELD(CloudKmsProvider, provider, Required, velta::json::read_text),
        REC_FIELD(CloudKmsProvider, key_id, Required, velta::json::read_text),
        REC_FIELD(CloudKmsProvider, region, Required, velta::json::read_text),
    }}};
const RecordTable<RemoteSigningProvider, 2> kRemoteSigningTable{
    "variant SigningProvider::RemoteSigning",
    {{
        REC_FIELD(RemoteSigningProvider, endpoint, Required, velta::json::read_text),
        REC_FIELD(RemoteSigningProvider, vault_id, Required, velta::json::read_text),
    }}};

JResult<SigningProvider> rec_provider(Reader& r) {
  static const std::vector<bool> kUnit = {true, false, false, false};
  bool in_object = false;
  auto i = rec_read_tag(r, kProviderNames, "SigningProvider", in_object, kUnit);
  if (!i) return Err(std::move(i.error()));
  if (!in_object) return SigningProvider{SoftwareProvider{}};
  SigningProvider out;
  switch (*i) {
    case 0: {
      auto is_null = r.take_null();
      if (!is_null) return Err(std::move(is_null.error()));
      if (!*is_null) return Err(r.invalid_type("unit variant"));
      out = SoftwareProvider{};
      break;
    }
    case 1: {
      auto v = velta::json::read_record(r, kPkcs11Table);
      if (!v) return Err(std::move(v.error()));
      out = std::move(*v);
      break;
    }
    case 2: {
      auto v = velta::json::read_record(r, kCloudKmsTable);
      if (!v) return Err(std::move(v.error()));
      out = std::move(*v);
      break;
    }
    default: {
      auto v = velta::json::read_record(r, kRemoteSigningTable);
      if (!v) return Err(std::move(v.error()));
      out = std::move(*v);
      break;
    }
  }
  if (auto st = rec_close_tag(r); !st) return Err(std::move(st.error()));
  return out;
}

// The fields of one audit action variant.
struct AuditFields {
  std::vector<std::string> texts;
  std::uint64_t old_value = 0;
  std::uint64_t new_value = 0;
  u128 amount = 0;
};

template <std::size_t N>
JResult<AuditFields> rec_audit_fields(Reader& r, std::string_view variant, const std::array<std::string_view, N>& names,
                                      int numeric_kind) {
  // numeric_kind: 0 all texts; 1 old/new u64; 2 address text + amount u128.
  AuditFields f;
  f.texts.resize(N);
  std::string name = "variant AuditAction::" + std::string(variant);
  std::string expectation = "struct " + name;
  auto read_at = [&](std::size_t i) -> JStatus {
    if (numeric_kind == 1) {
      auto v = velta::json::read_u64(r);
      if (!v) return Err(std::move(v.error()));
      (i == 0 ? f.old_value : f.new_value) = *v;
      return {};
    }
    if (numeric_kind == 2 && i == 1) {
      auto v = r.read_u128();
      if (!v) return Err(std::move(v.error()));
      f.amount = *v;
      return {};
    }
    auto t = velta::json::read_text(r);
    if (!t) return Err(std::move(t.error()));
    f.texts[i] = std::move(*t);
    return {};
  };
  auto kind = r.peek();
  if (!kind) return Err(std::move(kind.error()));
  if (*kind == velta::json::Kind::Array) {
    if (auto st = r.enter_array(expectation); !st) return Err(std::move(st.error()));
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element();
      if (!more) return Err(std::move(more.error()));
      if (!*more) {
        return Err(r.error(velta::json::invalid_length_message(
            i, expectation + " with " + std::to_string(N) + (N == 1 ? " element" : " elements"))));
      }
      if (auto st = read_at(i); !st) return Err(std::move(st.error()));
    }
    if (auto st = r.end_array(); !st) return Err(std::move(st.error()));
  } else {
    if (auto st = r.enter_object(expectation); !st) return Err(std::move(st.error()));
    std::uint64_t seen = 0;
    for (;;) {
      auto key = r.next_key();
      if (!key) return Err(std::move(key.error()));
      if (!key->has_value()) break;
      std::size_t i = 0;
      while (i < N && names[i] != **key) ++i;
      if (i == N) {
        if (auto st = r.skip_value(velta::json::SkipDepth::Unlimited); !st) return Err(std::move(st.error()));
        continue;
      }
      if (seen & (1u << i)) return Err(r.error("duplicate field `" + **key + "`"));
      if (auto st = read_at(i); !st) return Err(std::move(st.error()));
      seen |= 1u << i;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!(seen & (1u << i))) return Err(r.error("missing field `" + std::string(names[i]) + "`"));
    }
  }
  if (numeric_kind == 1) f.texts.clear();
  if (numeric_kind == 2) f.texts.resize(1);
  return f;
}

JResult<AuditAction> rec_audit_action(Reader& r) {
  static const std::vector<bool> kUnit(12, false);
  bool in_object = false;
  auto i = rec_read_tag(r, kAuditActionNames, "AuditAction", in_object, kUnit);
  if (!i) return Err(std::move(i.error()));
  using K = AuditAction::Kind;
  const auto kind = static_cast<K>(*i);
  const std::string_view variant = kAuditActionNames[*i];
  JResult<AuditFields> f = AuditFields{};
  switch (kind) {
    case K::AccountFrozen:
    case K::AccountUnfrozen:
      f = rec_audit_fields<1>(r, variant, {"address"}, 0);
      break;
    case K::KycUpdated:
      f = rec_audit_fields<2>(r, variant, {"address", "new_level"}, 0);
      break;
    case K::SanctionsEntryAdded:
    case K::SanctionsEntryRemoved:
      f = rec_audit_fields<1>(r, variant, {"identifier"}, 0);
      break;
    case K::TravelRuleThresholdChanged:
      f = rec_audit_fields<2>(r, variant, {"old", "new"}, 1);
      break;
    case K::ApiKeyCreated:
    case K::ApiKeyRevoked:
      f = rec_audit_fields<1>(r, variant, {"key_id"}, 0);
      break;
    case K::ValidatorSlashed:
      f = rec_audit_fields<2>(r, variant, {"address", "amount"}, 2);
      break;
    case K::GovernanceAction:
      f = rec_audit_fields<2>(r, variant, {"proposal_id", "action"}, 0);
      break;
    case K::BridgeAttestation:
      f = rec_audit_fields<1>(r, variant, {"bridge_id"}, 0);
      break;
    case K::Custom:
      f = rec_audit_fields<2>(r, variant, {"category", "detail"}, 0);
      break;
  }
  if (!f) return Err(std::move(f.error()));
  if (auto st = rec_close_tag(r); !st) return Err(std::move(st.error()));
  AuditAction a;
  a.kind = kind;
  a.texts = std::move(f->texts);
  a.old_value = f->old_value;
  a.new_value = f->new_value;
  a.amount = f->amount;
  return a;
}

// The field names of an action's variant, in order.
std::vector<std::string_view> audit_field_names(AuditAction::Kind k) {
  using K = AuditAction::Kind;
  switch (k) {
    case K::AccountFrozen:
    case K::AccountUnfrozen:
      return {"address"};
    case K::KycUpdated:
      return {"address", "new_level"};
    case K::SanctionsEntryAdded:
    case K::SanctionsEntryRemoved:
      return {"identifier"};
    case K::TravelRuleThresholdChanged:
      return {"old", "new"};
    case K::ApiKeyCreated:
    case K::ApiKeyRevoked:
      return {"key_id"};
    case K::ValidatorSlashed:
      return {"address", "amount"};
    case K::GovernanceAction:
      return {"proposal_id", "action"};
    case K::BridgeAttestation:
      return {"bridge_id"};
    case K::Custom:
      return {"category", "detail"};
  }
  return {};
}

const RecordTable<AuditLogEntry, 5> kAuditTable{"AuditLogEntry",
                                                {{
                                                    REC_FIELD(AuditLogEntry, id, Required, velta::json::read_u64),
                                                    REC_FIELD(AuditLogEntry, timestamp, Required, velta::json::read_u64),
                                                    REC_FIELD(AuditLogEntry, actor, Required, velta::json::read_text),
                                                    REC_FIELD(AuditLogEntry, action, Required, rec_audit_action),
                                                    REC_FIELD(AuditLogEntry, ip_address, Optional, rec_opt_text),
                                                }}};

JResult<std::vector<ApiScope>> rec_scopes(Reader& r) {
  return velta::json::read_list(r, [](Reader& x) { return rec_enum<ApiScope>(x, kScopeNames, "ApiScope"); });
}

const RecordTable<ApiClient, 8> kApiClientTable{
    "ApiClient",
    {{
        REC_FIELD(ApiClient, client_id, Required, velta::json::read_text),
        REC_FIELD(ApiClient, secret_hash, Required, velta::json::read_text),
        REC_FIELD(ApiClient, name, Required, velta::json::read_text),
        REC_FIELD(ApiClient, scopes, Required, rec_scopes),
        REC_FIELD(ApiClient, active, Required, velta::json::read_bool),
        REC_FIELD(ApiClient, created_at, Required, velta::json::read_u64),
        REC_FIELD(ApiClient, ip_whitelist, Required, velta::json::read_text_list),
        REC_FIELD(ApiClient, rate_limit_rpm, Required, velta::json::read_u32),
    }}};

JResult<u128> rec_u128(Reader& r) { return r.read_u128(); }
JResult<std::vector<std::uint8_t>> rec_u8_list(Reader& r) { return velta::json::read_list(r, velta::json::read_u8); }

const RecordTable<AllowedHours, 3> kAllowedHoursTable{
    "AllowedHours",
    {{
        REC_FIELD(AllowedHours, from_hour, Required, velta::json::read_u8),
        REC_FIELD(AllowedHours, to_hour, Required, velta::json::read_u8),
        REC_FIELD(AllowedHours, days_of_week, Required, rec_u8_list),
    }}};

JResult<std::optional<AllowedHours>> rec_opt_hours(Reader& r) {
  return velta::json::read_optional(r, [](Reader& x) { return velta::json::read_record(x, kAllowedHoursTable); });
}

const RecordTable<SigningPolicy, 10> kPolicyTable{
    "SigningPolicy",
    {{
        REC_FIELD(SigningPolicy, name, Required, velta::json::read_text),
        REC_FIELD(SigningPolicy, account_address, Required, velta::json::read_text),
        REC_FIELD(SigningPolicy, provider, Required, rec_provider),
        REC_FIELD(SigningPolicy, max_amount_per_tx, Required, rec_u128),
        REC_FIELD(SigningPolicy, max_amount_per_window, Required, rec_u128),
        REC_FIELD(SigningPolicy, window_seconds, Required, velta::json::read_u64),
        REC_FIELD(SigningPolicy, required_approvals, Required, velta::json::read_u32),
        REC_FIELD(SigningPolicy, allowed_hours, Optional, rec_opt_hours),
        REC_FIELD(SigningPolicy, destination_whitelist, Required, velta::json::read_text_list),
        REC_FIELD(SigningPolicy, active, Required, velta::json::read_bool),
    }}};

JResult<SigningSessionStatus> rec_session_status(Reader& r) {
  return rec_enum<SigningSessionStatus>(r, kSessionStatusNames, "SigningSessionStatus");
}

const RecordTable<SigningSession, 9> kSessionTable{
    "SigningSession",
    {{
        REC_FIELD(SigningSession, session_id, Required, velta::json::read_text),
        REC_FIELD(SigningSession, account_address, Required, velta::json::read_text),
        REC_FIELD(SigningSession, to_address, Required, velta::json::read_text),
        REC_FIELD(SigningSession, amount_tessel, Required, rec_u128),
        REC_FIELD(SigningSession, created_at, Required, velta::json::read_u64),
        REC_FIELD(SigningSession, ttl_seconds, Required, velta::json::read_u64),
        REC_FIELD(SigningSession, approvals, Required, velta::json::read_text_list),
        REC_FIELD(SigningSession, required_approvals, Required, velta::json::read_u32),
        REC_FIELD(SigningSession, status, Required, rec_session_status),
    }}};

const RecordTable<IdempotencyRecord, 5> kIdempotencyTable{
    "IdempotencyRecord",
    {{
        REC_FIELD(IdempotencyRecord, key, Required, velta::json::read_text),
        REC_FIELD(IdempotencyRecord, client_id, Required, velta::json::read_text),
        REC_FIELD(IdempotencyRecord, status_code, Required, velta::json::read_u16),
        REC_FIELD(IdempotencyRecord, response_body, Required, velta::json::read_text),
        REC_FIELD(IdempotencyRecord, created_at, Required, velta::json::read_u64),
    }}};

// ---- payments ----

const RecordTable<ActiveCurrencyAndAmount, 2> kCurrencyAmountTable{
    "ActiveCurrencyAndAmount",
    {{
        REC_FIELD(ActiveCurrencyAndAmount, amount, Required, rec_u128),
        REC_FIELD(ActiveCurrencyAndAmount, currency, Required, velta::json::read_text),
    }}};

const RecordTable<PostalAddress, 5> kPostalTable{"PostalAddress",
                                                 {{
                                                     REC_FIELD(PostalAddress, street_name, Optional, rec_opt_text),
                                                     REC_FIELD(PostalAddress, building_number, Optional, rec_opt_text),
                                                     REC_FIELD(PostalAddress, post_code, Optional, rec_opt_text),
                                                     REC_FIELD(PostalAddress, town_name, Optional, rec_opt_text),
                                                     REC_FIELD(PostalAddress, country, Optional, rec_opt_text),
                                                 }}};

JResult<std::optional<PostalAddress>> rec_opt_postal(Reader& r) {
  return velta::json::read_optional(r, [](Reader& x) { return velta::json::read_record(x, kPostalTable); });
}

const RecordTable<PartyIdentification, 7> kPartyIdTable{
    "PartyIdentification",
    {{
        REC_FIELD(PartyIdentification, name, Required, velta::json::read_text),
        REC_FIELD(PartyIdentification, address, Required, velta::json::read_text),
        REC_FIELD(PartyIdentification, account_id, Optional, rec_opt_text),
        REC_FIELD(PartyIdentification, bic, Optional, rec_opt_text),
        REC_FIELD(PartyIdentification, lei, Optional, rec_opt_text),
        REC_FIELD(PartyIdentification, country, Optional, rec_opt_text),
        REC_FIELD(PartyIdentification, postal_address, Optional, rec_opt_postal),
    }}};

const RecordTable<RemittanceInformation, 4> kRemittanceTable{
    "RemittanceInformation",
    {{
        REC_FIELD(RemittanceInformation, unstructured, Optional, rec_opt_text),
        REC_FIELD(RemittanceInformation, creditor_reference, Optional, rec_opt_text),
        REC_FIELD(RemittanceInformation, invoice_id, Optional, rec_opt_text),
        REC_FIELD(RemittanceInformation, purchase_order, Optional, rec_opt_text),
    }}};

// A code: "expected value" for null, a number, an array or a boolean.
template <class E, std::size_t N>
JResult<E> rec_code(Reader& r, const std::array<std::string_view, N>& names, std::string_view enum_name) {
  auto kind = r.peek();
  if (!kind) return Err(std::move(kind.error()));
  if (*kind != velta::json::Kind::String && *kind != velta::json::Kind::Object) return Err(r.error("expected value"));
  return rec_enum<E>(r, names, enum_name);
}

JResult<std::optional<SanctionsResult>> rec_opt_sanctions_result(Reader& r) {
  return velta::json::read_optional(
      r, [](Reader& x) { return rec_code<SanctionsResult>(x, kSanctionsResultNames, "SanctionsResult"); });
}

const RecordTable<RegulatoryReporting, 4> kRegulatoryTable{
    "RegulatoryReporting",
    {{
        REC_FIELD(RegulatoryReporting, originator_vasp, Optional, rec_opt_text),
        REC_FIELD(RegulatoryReporting, beneficiary_vasp, Optional, rec_opt_text),
        REC_FIELD(RegulatoryReporting, sanctions_result, Optional, rec_opt_sanctions_result),
        REC_FIELD(RegulatoryReporting, travel_rule_applicable, Required, velta::json::read_bool),
    }}};

JResult<ActiveCurrencyAndAmount> rec_currency_amount(Reader& r) { return velta::json::read_record(r, kCurrencyAmountTable); }
JResult<PartyIdentification> rec_party_id(Reader& r) { return velta::json::read_record(r, kPartyIdTable); }
JResult<RemittanceInformation> rec_remittance(Reader& r) { return velta::json::read_record(r, kRemittanceTable); }
JResult<std::optional<RegulatoryReporting>> rec_opt_regulatory(Reader& r) {
  return velta::json::read_optional(r, [](Reader& x) { return velta::json::read_record(x, kRegulatoryTable); });
}
JResult<PaymentPurpose> rec_purpose(Reader& r) { return rec_code<PaymentPurpose>(r, kPurposeNames, "PaymentPurpose"); }
JResult<PaymentStatus> rec_payment_status(Reader& r) {
  return rec_code<PaymentStatus>(r, kPaymentStatusNames, "PaymentStatus");
}

const RecordTable<CreditTransferTransaction, 12> kCreditTransferTable{
    "CreditTransferTransaction",
    {{
        REC_FIELD(CreditTransferTransaction, end_to_end_id, Required, velta::json::read_text),
        REC_FIELD(CreditTransferTransaction, tx_hash, Optional, rec_opt_text),
        REC_FIELD(CreditTransferTransaction, amount, Required, rec_currency_amount),
        REC_FIELD(CreditTransferTransaction, fee, Required, velta::json::read_u64),
        REC_FIELD(CreditTransferTransaction, debtor, Required, rec_party_id),
        REC_FIELD(CreditTransferTransaction, creditor, Required, rec_party_id),
        REC_FIELD(CreditTransferTransaction, purpose, Defaulted, rec_purpose),
        REC_FIELD(CreditTransferTransaction, remittance_information, Defaulted, rec_remittance),
        REC_FIELD(CreditTransferTransaction, status, Defaulted, rec_payment_status),
        REC_FIELD(CreditTransferTransaction, settlement_slot, Optional, rec_opt_u64),
        REC_FIELD(CreditTransferTransaction, commitment_level, Optional, rec_opt_text),
        REC_FIELD(CreditTransferTransaction, regulatory, Optional, rec_opt_regulatory),
    }}};

JResult<WebhookStatus> rec_webhook_status(Reader& r) {
  return rec_enum<WebhookStatus>(r, kWebhookStatusNames, "WebhookStatus");
}

const RecordTable<WebhookDelivery, 9> kWebhookTable{
    "WebhookDelivery",
    {{
        REC_FIELD(WebhookDelivery, delivery_id, Required, velta::json::read_u64),
        REC_FIELD(WebhookDelivery, url, Required, velta::json::read_text),
        REC_FIELD(WebhookDelivery, event_type, Required, velta::json::read_text),
        REC_FIELD(WebhookDelivery, payload, Required, velta::json::read_text),
        REC_FIELD(WebhookDelivery, created_at, Required, velta::json::read_u64),
        REC_FIELD(WebhookDelivery, attempts, Required, velta::json::read_u32),
        REC_FIELD(WebhookDelivery, last_attempt_at, Optional, rec_opt_u64),
        REC_FIELD(WebhookDelivery, last_status_code, Optional, rec_opt_u16),
        REC_FIELD(WebhookDelivery, status, Required, rec_webhook_status),
    }}};

#undef REC_FIELD

// ---- writing helpers ----

void rec_opt_omit(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}
void rec_opt_null(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}
void rec_text(Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}
void rec_u64(Writer& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.u64(v);
}
void rec_text_list(Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key);
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

void rec_write_party_id(Writer& w, const PartyIdentification& p) {
  w.begin_object();
  rec_text(w, "name", p.name);
  rec_text(w, "address", p.address);
  rec_opt_omit(w, "account_id", p.account_id);
  rec_opt_omit(w, "bic", p.bic);
  rec_opt_omit(w, "lei", p.lei);
  rec_opt_omit(w, "country", p.country);
  if (p.postal_address) {
    const auto& a = *p.postal_address;
    w.key("postal_address");
    w.begin_object();
    rec_opt_null(w, "street_name", a.street_name);
    rec_opt_null(w, "building_number", a.building_number);
    rec_opt_null(w, "post_code", a.post_code);
    rec_opt_null(w, "town_name", a.town_name);
    rec_opt_null(w, "country", a.country);
    w.end_object();
  }
  w.end_object();
}

// ---- reply helpers ----

Result<json> rec_reply_u128(u128 v) {
  if (v > std::numeric_limits<std::uint64_t>::max()) return Err(std::string("number out of range"));
  return json(static_cast<std::uint64_t>(v));
}

// A compact stored text parsed back: object keys sorted, the stored form's omit and null rules
// kept. Used for records without 128-bit amounts, whose reply carries the same members.
json rec_reparse(const std::string& stored) { return json::parse(stored); }

}  // namespace

std::string_view kyc_level_name(KycLevel level) { return kKycLevelNames.at(static_cast<std::size_t>(level)); }
std::string_view session_status_name(SigningSessionStatus status) {
  return kSessionStatusNames.at(static_cast<std::size_t>(status));
}

// ---- stored forms ----

std::string to_stored(const KycRecord& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_text(w, "account_address", r.account_address);
  rec_text(w, "level", kyc_level_name(r.level));
  rec_text(w, "provider", r.provider);
  rec_u64(w, "verified_at", r.verified_at);
  w.key("expires_at");
  if (r.expires_at) {
    w.u64(*r.expires_at);
  } else {
    w.null();
  }
  rec_opt_omit(w, "legal_name", r.legal_name);
  rec_opt_omit(w, "country", r.country);
  rec_opt_omit(w, "lei", r.lei);
  w.key("is_vasp");
  w.boolean(r.is_vasp);
  rec_opt_omit(w, "vasp_id", r.vasp_id);
  w.end_object();
  return out;
}

std::string to_stored(const SanctionsEntry& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_text(w, "identifier", r.identifier);
  rec_text(w, "list_source", r.list_source);
  rec_text(w, "reason", r.reason);
  rec_text(w, "added_date", r.added_date);
  w.end_object();
  return out;
}

std::string to_stored(const AuditLogEntry& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_u64(w, "id", r.id);
  rec_u64(w, "timestamp", r.timestamp);
  rec_text(w, "actor", r.actor);
  w.key("action");
  w.begin_object();
  w.key(kAuditActionNames.at(static_cast<std::size_t>(r.action.kind)));
  w.begin_object();
  const auto names = audit_field_names(r.action.kind);
  using K = AuditAction::Kind;
  for (std::size_t i = 0; i < names.size(); ++i) {
    w.key(names[i]);
    if (r.action.kind == K::TravelRuleThresholdChanged) {
      w.u64(i == 0 ? r.action.old_value : r.action.new_value);
    } else if (r.action.kind == K::ValidatorSlashed && i == 1) {
      w.u128(r.action.amount);
    } else {
      w.string(i < r.action.texts.size() ? r.action.texts[i] : std::string());
    }
  }
  w.end_object();
  w.end_object();
  rec_opt_omit(w, "ip_address", r.ip_address);
  w.end_object();
  return out;
}

std::string to_stored(const ApiClient& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_text(w, "client_id", r.client_id);
  rec_text(w, "secret_hash", r.secret_hash);
  rec_text(w, "name", r.name);
  w.key("scopes");
  w.begin_array();
  for (ApiScope s : r.scopes) w.string(kScopeNames.at(static_cast<std::size_t>(s)));
  w.end_array();
  w.key("active");
  w.boolean(r.active);
  rec_u64(w, "created_at", r.created_at);
  rec_text_list(w, "ip_whitelist", r.ip_whitelist);
  rec_u64(w, "rate_limit_rpm", r.rate_limit_rpm);
  w.end_object();
  return out;
}

std::string to_stored(const SigningPolicy& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_text(w, "name", r.name);
  rec_text(w, "account_address", r.account_address);
  w.key("provider");
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, SoftwareProvider>) {
          w.string("Software");
        } else {
          w.begin_object();
          if constexpr (std::is_same_v<P, Pkcs11Provider>) {
            w.key("Pkcs11");
            w.begin_object();
            rec_u64(w, "slot_id", p.slot_id);
            rec_text(w, "token_label", p.token_label);
          } else if constexpr (std::is_same_v<P, CloudKmsProvider>) {
            w.key("CloudKms");
            w.begin_object();
            rec_text(w, "provider", p.provider);
            rec_text(w, "key_id", p.key_id);
            rec_text(w, "region", p.region);
          } else {
            w.key("RemoteSigning");
            w.begin_object();
            rec_text(w, "endpoint", p.endpoint);
            rec_text(w, "vault_id", p.vault_id);
          }
          w.end_object();
          w.end_object();
        }
      },
      r.provider);
  w.key("max_amount_per_tx");
  w.u128(r.max_amount_per_tx);
  w.key("max_amount_per_window");
  w.u128(r.max_amount_per_window);
  rec_u64(w, "window_seconds", r.window_seconds);
  rec_u64(w, "required_approvals", r.required_approvals);
  if (r.allowed_hours) {
    w.key("allowed_hours");
    w.begin_object();
    rec_u64(w, "from_hour", r.allowed_hours->from_hour);
    rec_u64(w, "to_hour", r.allowed_hours->to_hour);
    w.key("days_of_week");
    w.begin_array();
    for (auto d : r.allowed_hours->days_of_week) w.u64(d);
    w.end_array();
    w.end_object();
  }
  rec_text_list(w, "destination_whitelist", r.destination_whitelist);
  w.key("active");
  w.boolean(r.active);
  w.end_object();
  return out;
}

std::string to_stored(const SigningSession& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_text(w, "session_id", r.session_id);
  rec_text(w, "account_address", r.account_address);
  rec_text(w, "to_address", r.to_address);
  w.key("amount_tessel");
  w.u128(r.amount_tessel);
  rec_u64(w, "created_at", r.created_at);
  rec_u64(w, "ttl_seconds", r.ttl_seconds);
  rec_text_list(w, "approvals", r.approvals);
  rec_u64(w, "required_approvals", r.required_approvals);
  rec_text(w, "status", session_status_name(r.status));
  w.end_object();
  return out;
}

std::string to_stored(const IdempotencyRecord& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_text(w, "key", r.key);
  rec_text(w, "client_id", r.client_id);
  rec_u64(w, "status_code", r.status_code);
  rec_text(w, "response_body", r.response_body);
  rec_u64(w, "created_at", r.created_at);
  w.end_object();
  return out;
}

std::string to_stored(const CreditTransferTransaction& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_text(w, "end_to_end_id", r.end_to_end_id);
  rec_opt_omit(w, "tx_hash", r.tx_hash);
  w.key("amount");
  w.begin_object();
  w.key("amount");
  w.u128(r.amount.amount);
  rec_text(w, "currency", r.amount.currency);
  w.end_object();
  rec_u64(w, "fee", r.fee);
  w.key("debtor");
  rec_write_party_id(w, r.debtor);
  w.key("creditor");
  rec_write_party_id(w, r.creditor);
  rec_text(w, "purpose", kPurposeNames.at(static_cast<std::size_t>(r.purpose)));
  w.key("remittance_information");
  w.begin_object();
  rec_opt_omit(w, "unstructured", r.remittance_information.unstructured);
  rec_opt_omit(w, "creditor_reference", r.remittance_information.creditor_reference);
  rec_opt_omit(w, "invoice_id", r.remittance_information.invoice_id);
  rec_opt_omit(w, "purchase_order", r.remittance_information.purchase_order);
  w.end_object();
  rec_text(w, "status", kPaymentStatusNames.at(static_cast<std::size_t>(r.status)));
  if (r.settlement_slot) rec_u64(w, "settlement_slot", *r.settlement_slot);
  rec_opt_omit(w, "commitment_level", r.commitment_level);
  if (r.regulatory) {
    const auto& g = *r.regulatory;
    w.key("regulatory");
    w.begin_object();
    rec_opt_omit(w, "originator_vasp", g.originator_vasp);
    rec_opt_omit(w, "beneficiary_vasp", g.beneficiary_vasp);
    if (g.sanctions_result) {
      rec_text(w, "sanctions_result", kSanctionsResultNames.at(static_cast<std::size_t>(*g.sanctions_result)));
    }
    w.key("travel_rule_applicable");
    w.boolean(g.travel_rule_applicable);
    w.end_object();
  }
  w.end_object();
  return out;
}

std::string to_stored(const WebhookDelivery& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  rec_u64(w, "delivery_id", r.delivery_id);
  rec_text(w, "url", r.url);
  rec_text(w, "event_type", r.event_type);
  rec_text(w, "payload", r.payload);
  rec_u64(w, "created_at", r.created_at);
  rec_u64(w, "attempts", r.attempts);
  w.key("last_attempt_at");
  if (r.last_attempt_at) {
    w.u64(*r.last_attempt_at);
  } else {
    w.null();
  }
  w.key("last_status_code");
  if (r.last_status_code) {
    w.u64(*r.last_status_code);
  } else {
    w.null();
  }
  rec_text(w, "status", kWebhookStatusNames.at(static_cast<std::size_t>(r.status)));
  w.end_object();
  return out;
}

// ---- readers ----

JResult<KycRecord> read_kyc_record(std::string_view text) { return rec_read_text(text, kKycTable); }
JResult<SanctionsEntry> read_sanctions_entry(std::string_view text) { return rec_read_text(text, kSanctionsTable); }
JResult<AuditLogEntry> read_audit_entry(std::string_view text) { return rec_read_text(text, kAuditTable); }
JResult<ApiClient> read_api_client(std::string_view text) { return rec_read_text(text, kApiClientTable); }
JResult<SigningPolicy> read_signing_policy(std::string_view text) { return rec_read_text(text, kPolicyTable); }
JResult<SigningSession> read_signing_session(std::string_view text) { return rec_read_text(text, kSessionTable); }
JResult<IdempotencyRecord> read_idempotency_record(std::string_view text) {
  return rec_read_text(text, kIdempotencyTable);
}
JResult<CreditTransferTransaction> read_credit_transfer(std::string_view text) {
  return rec_read_text(text, kCreditTransferTable);
}
JResult<WebhookDelivery> read_webhook_delivery(std::string_view text) { return rec_read_text(text, kWebhookTable); }

JResult<KycRecord> kyc_record_from_value(const json& value) {
  velta::json::ValueReader reader(value);
  return velta::json::read_record(reader, kKycTable);
}

// ---- reply forms ----

Result<json> to_reply(const KycRecord& r) { return rec_reparse(to_stored(r)); }
Result<json> to_reply(const SanctionsEntry& r) { return rec_reparse(to_stored(r)); }
Result<json> to_reply(const ApiClient& r) { return rec_reparse(to_stored(r)); }

Result<json> to_reply(const AuditLogEntry& r) {
  if (r.action.kind == AuditAction::Kind::ValidatorSlashed) {
    auto amount = rec_reply_u128(r.action.amount);
    if (!amount) return Err(amount.error());
  }
  return rec_reparse(to_stored(r));
}

Result<json> to_reply(const SigningPolicy& r) {
  auto tx = rec_reply_u128(r.max_amount_per_tx);
  if (!tx) return Err(tx.error());
  auto window = rec_reply_u128(r.max_amount_per_window);
  if (!window) return Err(window.error());
  return rec_reparse(to_stored(r));
}

Result<json> to_reply(const SigningSession& r) {
  auto amount = rec_reply_u128(r.amount_tessel);
  if (!amount) return Err(amount.error());
  return rec_reparse(to_stored(r));
}

Result<json> to_reply(const CreditTransferTransaction& r) {
  auto amount = rec_reply_u128(r.amount.amount);
  if (!amount) return Err(amount.error());
  return rec_reparse(to_stored(r));
}

}  // namespace velta::enterprise
