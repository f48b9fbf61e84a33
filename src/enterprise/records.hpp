#pragma once
// The enterprise records with their three JSON forms: the stored form (compact text, fields
// in declaration order, each optional field either left out or written as null), the reply
// form (an object value with sorted keys; a 128-bit amount above 2^64-1 fails with "number
// out of range") and the readers (object or array form; text errors carry their position).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "enterprise/travel_rule.hpp"
#include "json/error.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::enterprise {

enum class KycLevel : std::uint8_t { None, Basic, Intermediate, Full, Institutional };
std::string_view kyc_level_name(KycLevel level);

struct KycRecord {
  std::string account_address;
  KycLevel level = KycLevel::None;
  std::string provider;
  std::uint64_t verified_at = 0;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> legal_name;
  std::optional<std::string> country;
  std::optional<std::string> lei;
  bool is_vasp = false;
  std::optional<std::string> vasp_id;
  bool operator==(const KycRecord&) const = default;
};

struct SanctionsEntry {
  std::string identifier;
  std::string list_source;
  std::string reason;
  std::string added_date;
  bool operator==(const SanctionsEntry&) const = default;
};

// ---- Audit log ----
struct AuditAction {
  enum class Kind : std::uint8_t {
    AccountFrozen,
    AccountUnfrozen,
    KycUpdated,
    SanctionsEntryAdded,
    SanctionsEntryRemoved,
    TravelRuleThresholdChanged,
    ApiKeyCreated,
    ApiKeyRevoked,
    ValidatorSlashed,
    GovernanceAction,
    BridgeAttestation,
    Custom,
  };
  Kind kind = Kind::Custom;
  // The variant's text fields in declaration order (address; address, new_level; ...).
  std::vector<std::string> texts;
  // TravelRuleThresholdChanged: old, new. ValidatorSlashed: amount.
  std::uint64_t old_value = 0;
  std::uint64_t new_value = 0;
  u128 amount = 0;
  bool operator==(const AuditAction&) const = default;
};

struct AuditLogEntry {
  std::uint64_t id = 0;
  std::uint64_t timestamp = 0;
  std::string actor;
  AuditAction action;
  std::optional<std::string> ip_address;
  bool operator==(const AuditLogEntry&) const = default;
};

// ---- API clients ----
enum class ApiScope : std::uint8_t {
  ReadChain,
  SubmitTransaction,
  CreateAccount,
  Compliance,
  Reconciliation,
  Custody,
  PaymentSubmit,
  Admin
};

struct ApiClient {
  std::string client_id;
  std::string secret_hash;
  std::string name;
  std::vector<ApiScope> scopes;
  bool active = false;
  std::uint64_t created_at = 0;
  std::vector<std::string> ip_whitelist;
  std::uint32_t rate_limit_rpm = 0;
  bool operator==(const ApiClient&) const = default;
};

// ---- Custody ----
struct AllowedHours {
  std::uint8_t from_hour = 0;
  std::uint8_t to_hour = 0;
  std::vector<std::uint8_t> days_of_week;
  bool operator==(const AllowedHours&) const = default;
};

struct SoftwareProvider {
  bool operator==(const SoftwareProvider&) const = default;
};
struct Pkcs11Provider {
  std::uint64_t slot_id = 0;
  std::string token_label;
  bool operator==(const Pkcs11Provider&) const = default;
};
struct CloudKmsProvider {
  std::string provider;
  std::string key_id;
  std::string region;
  bool operator==(const CloudKmsProvider&) const = default;
};
struct RemoteSigningProvider {
  std::string endpoint;
  std::string vault_id;
  bool operator==(const RemoteSigningProvider&) const = default;
};
using SigningProvider = std::variant<SoftwareProvider, Pkcs11Provider, CloudKmsProvider, RemoteSigningProvider>;

struct SigningPolicy {
  std::string name;
  std::string account_address;
  SigningProvider provider;
  u128 max_amount_per_tx = 0;
  u128 max_amount_per_window = 0;
  std::uint64_t window_seconds = 0;
  std::uint32_t required_approvals = 0;
  std::optional<AllowedHours> allowed_hours;
  std::vector<std::string> destination_whitelist;
  bool active = false;
  bool operator==(const SigningPolicy&) const = default;
};

enum class SigningSessionStatus : std::uint8_t { Pending, Approved, Executed, Expired, Rejected };
std::string_view session_status_name(SigningSessionStatus status);

struct SigningSession {
  std::string session_id;
  std::string account_address;
  std::string to_address;
  u128 amount_tessel = 0;
  std::uint64_t created_at = 0;
  std::uint64_t ttl_seconds = 0;
  std::vector<std::string> approvals;
  std::uint32_t required_approvals = 0;
  SigningSessionStatus status = SigningSessionStatus::Pending;
  bool operator==(const SigningSession&) const = default;
};

// ---- Idempotency ----
struct IdempotencyRecord {
  std::string key;
  std::string client_id;
  std::uint16_t status_code = 0;
  std::string response_body;
  std::uint64_t created_at = 0;
  bool operator==(const IdempotencyRecord&) const = default;
};

// ---- ISO 20022 payments ----
struct ActiveCurrencyAndAmount {
  u128 amount = 0;
  std::string currency;
  bool operator==(const ActiveCurrencyAndAmount&) const = default;
};

struct PostalAddress {
  std::optional<std::string> street_name;
  std::optional<std::string> building_number;
  std::optional<std::string> post_code;
  std::optional<std::string> town_name;
  std::optional<std::string> country;
  bool operator==(const PostalAddress&) const = default;
};

struct PartyIdentification {
  std::string name;
  std::string address;
  std::optional<std::string> account_id;
  std::optional<std::string> bic;
  std::optional<std::string> lei;
  std::optional<std::string> country;
  std::optional<PostalAddress> postal_address;
  bool operator==(const PartyIdentification&) const = default;
};

struct RemittanceInformation {
  std::optional<std::string> unstructured;
  std::optional<std::string> creditor_reference;
  std::optional<std::string> invoice_id;
  std::optional<std::string> purchase_order;
  bool operator==(const RemittanceInformation&) const = default;
};

enum class PaymentPurpose : std::uint8_t { SALA, TRADE, TAXS, TREA, SUPP, DIVD, STKE, VALR, BRDG, OTHR };
enum class PaymentStatus : std::uint8_t { ACSP, ACSC, RJCT, PDNG, CANC };
enum class SanctionsResult : std::uint8_t { Clear, PotentialMatch, Blocked, NotScreened };

struct RegulatoryReporting {
  std::optional<std::string> originator_vasp;
  std::optional<std::string> beneficiary_vasp;
  std::optional<SanctionsResult> sanctions_result;
  bool travel_rule_applicable = false;
  bool operator==(const RegulatoryReporting&) const = default;
};

struct CreditTransferTransaction {
  std::string end_to_end_id;
  std::optional<std::string> tx_hash;
  ActiveCurrencyAndAmount amount;
  std::uint64_t fee = 0;
  PartyIdentification debtor;
  PartyIdentification creditor;
  PaymentPurpose purpose = PaymentPurpose::OTHR;
  RemittanceInformation remittance_information;
  PaymentStatus status = PaymentStatus::PDNG;
  std::optional<std::uint64_t> settlement_slot;
  std::optional<std::string> commitment_level;
  std::optional<RegulatoryReporting> regulatory;
  bool operator==(const CreditTransferTransaction&) const = default;
};

// ---- Webhooks ----
enum class WebhookStatus : std::uint8_t { Pending, Delivered, Retrying, DeadLettered };

struct WebhookDelivery {
  std::uint64_t delivery_id = 0;
  std::string url;
  std::string event_type;
  std::string payload;
  std::uint64_t created_at = 0;
  std::uint32_t attempts = 0;
  std::optional<std::uint64_t> last_attempt_at;
  std::optional<std::uint16_t> last_status_code;
  WebhookStatus status = WebhookStatus::Pending;
  bool operator==(const WebhookDelivery&) const = default;
};

// ---- Stored forms (cannot fail) ----
std::string to_stored(const KycRecord& r);
std::string to_stored(const SanctionsEntry& r);
std::string to_stored(const AuditLogEntry& r);
std::string to_stored(const ApiClient& r);
std::string to_stored(const SigningPolicy& r);
std::string to_stored(const SigningSession& r);
std::string to_stored(const IdempotencyRecord& r);
std::string to_stored(const CreditTransferTransaction& r);
std::string to_stored(const WebhookDelivery& r);

// ---- Readers of a whole text (only whitespace may follow the record) ----
json::JResult<KycRecord> read_kyc_record(std::string_view text);
json::JResult<SanctionsEntry> read_sanctions_entry(std::string_view text);
json::JResult<AuditLogEntry> read_audit_entry(std::string_view text);
json::JResult<ApiClient> read_api_client(std::string_view text);
json::JResult<SigningPolicy> read_signing_policy(std::string_view text);
json::JResult<SigningSession> read_signing_session(std::string_view text);
json::JResult<IdempotencyRecord> read_idempotency_record(std::string_view text);
json::JResult<CreditTransferTransaction> read_credit_transfer(std::string_view text);
json::JResult<WebhookDelivery> read_webhook_delivery(std::string_view text);

// A KycRecord from a parsed value: no duplicate error, no position.
json::JResult<KycRecord> kyc_record_from_value(const nlohmann::json& value);

// ---- Reply forms ----
Result<nlohmann::json> to_reply(const KycRecord& r);
Result<nlohmann::json> to_reply(const SanctionsEntry& r);
Result<nlohmann::json> to_reply(const AuditLogEntry& r);
Result<nlohmann::json> to_reply(const ApiClient& r);
Result<nlohmann::json> to_reply(const SigningPolicy& r);
Result<nlohmann::json> to_reply(const SigningSession& r);
Result<nlohmann::json> to_reply(const CreditTransferTransaction& r);

}  // namespace velta::enterprise
