#include "tx_fabric/submit_handler.hpp"

#include <array>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "account/account_caches.hpp"
#include "account/balance_lookup.hpp"
#include "storage/chain_stand_ins.hpp"
#include "storage/database.hpp"
#include "transaction/canonical.hpp"
#include "transaction/signature.hpp"
#include "transaction/sender_debit.hpp"
#include "tx_fabric/enterprise_admission.hpp"
#include "tx_fabric/ingress.hpp"
#include "tx_fabric/recipient_rule.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

constexpr std::string_view kSubmitLogTarget = "velta_blockchain::tx_submit";

SubmitReply submit_reply(std::uint16_t status, const nlohmann::json& body) { return SubmitReply{status, body.dump()}; }

SubmitReply submit_error(std::uint16_t status, std::string_view code, std::string message) {
  return submit_reply(status, nlohmann::json{{"status", "error"}, {"code", code}, {"message", std::move(message)}});
}

bool submit_is_evm(const Transaction& tx) {
  return tx.transaction_type == TransactionType::EvmTransfer || tx.transaction_type == TransactionType::EvmContract;
}

runtime::Task<u128> submit_process_balance(std::string key) {
  {
    auto cache = co_await account::ACCOUNT_BALANCE_CACHE().read();
    if (const u128* hit = cache->peek(key)) co_return *hit;
  }
  const auto* db = storage::GLOBAL_DATABASE.get();
  if (db == nullptr || !*db) co_return 0;
  auto lookup = account::get_account_balance(std::move(key), storage::current_slot(), *db);
  auto found = co_await std::move(lookup);
  co_return found ? *found : 0;
}

bool submit_process_voting_validator() {
  auto role = util::node_type();
  if (!role || !util::equals_ignore_ascii_case(util::trim_ascii(*role), "validator")) return false;
  return !vornic::voting_disabled();
}

}  // namespace

SubmitHandlerServices process_submit_handler_services() {
  SubmitHandlerServices s;
  s.ingress = [] { return ingress_handle(); };
  s.is_active_voting_validator = [] { return submit_process_voting_validator(); };
  s.verify_evm_wrapper = [](const Transaction& tx) { return verify_evm_wrapper(tx); };
  s.pending_count = [](const TxFabric& f) { return fabric_pending_total(f); };
  s.compliance = [](const Transaction& tx, const std::string& canonical) {
    auto checks = enterprise_admission();
    return checks && checks->compliance ? checks->compliance(tx, canonical) : CompliancePreflight{};
  };
  s.balance = [](std::string key) { return submit_process_balance(std::move(key)); };
  return s;
}

bool fullnode_tx_policy() {
  if (util::env_text("VELTA_FULLNODE_ACCEPT_TX")) return util::env_flag_enabled("VELTA_FULLNODE_ACCEPT_TX");
  return util::env_flag_enabled("VELTA_ENABLE_FULLNODE_TX_RELAY");
}

RejectClass classify_reject(AdmissionError::Kind kind) {
  switch (kind) {
    case AdmissionError::Kind::Duplicate:
      return {409, "DUPLICATE_TRANSACTION"};
    case AdmissionError::Kind::Overloaded:
      return {429, "OVERLOADED"};
    case AdmissionError::Kind::IntakeClosed:
      return {503, "SUBMISSION_UNAVAILABLE"};
    case AdmissionError::Kind::Rejected:
      break;
  }
  return {400, "TX_REJECTED"};
}

std::string SubmitReply::refusal_text() const {
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    return parsed["message"].get<std::string>();
  }
  return body;
}

SubmitReply submission_unavailable_reply() {
  return submit_error(503, "SUBMISSION_UNAVAILABLE", std::string(kIntakeClosedReason));
}

namespace {

// The checks in their order, then ingress with `options`. Without persistence the admitted
// transaction is neither stored nor broadcast.
runtime::Task<SubmitReply> submit_checked(Transaction tx, std::shared_ptr<const SubmitHandlerServices> s,
                                          SubmitOptions options) {
  const std::string sig = tx.signature;
  auto ingress = s->ingress();
  if (ingress && ingress->intake_closed()) co_return submission_unavailable_reply();
  if (!s->is_active_voting_validator() && !fullnode_tx_policy()) {
    VLOG_WARN(kSubmitLogTarget, "[TX_REJECT] REASON=NonValidatorSubmit Sig={} NodeType={} FullnodeRelayEnabled=false",
              sig, util::env_text("NODE_TYPE").value_or("unknown"));
    co_return submit_error(503, "NON_VALIDATOR_TX_SUBMIT_DISABLED",
                           "This node is a non-voting follower and cannot safely include transactions. Submit to a "
                           "validator RPC or enable fullnode transaction relay.");
  }
  tx.origin = transaction::TxOrigin::Local;
  VLOG_INFO(kSubmitLogTarget, "[TX_RECV] Sig={} From={} Fee={} Blockhash={}", sig, tx.from, tx.fee,
            util::base58_encode(tx.recent_blockhash));

  Status signature = submit_is_evm(tx) ? s->verify_evm_wrapper(tx) : transaction::verify_native_signature(tx, false);
  if (!signature) {
    VLOG_WARN(kSubmitLogTarget, "[TX_REJECT] REASON=InvalidSig Sig={} Error={}", sig, signature.error());
    co_return submit_error(400, "INVALID_SIGNATURE_DEBUG", signature.error());
  }

  auto fabric = ingress ? ingress->fabric() : nullptr;
  if (fabric && s->pending_count(*fabric) > kSubmitPendingLimit) {
    co_return submit_error(429, "OVERLOADED", "Pipeline is at capacity; retry with backoff");
  }
  const std::string canonical = transaction::canonical_tx_hash(tx);
  if (fabric && fabric->dedup.is_duplicate_transaction(canonical)) {
    co_return submit_error(409, "DUPLICATE_TRANSACTION", "Transaction already known (duplicate)");
  }

  if (tx.transaction_type == TransactionType::Transfer) {
    if (auto refused = recipient_refusal(tx)) {
      VLOG_WARN(kSubmitLogTarget, "[TX_REJECT] REASON=InvalidRecipient Sig={}", sig);
      co_return submit_error(400, "INVALID_RECIPIENT", std::move(*refused));
    }
    if (tx.amount == 0) {
      VLOG_WARN(kSubmitLogTarget, "[TX_REJECT] REASON=ZeroAmount Sig={}", sig);
      co_return submit_error(400, "ZERO_AMOUNT", "Transfer amount must be greater than zero");
    }
    CompliancePreflight c = s->compliance(tx, canonical);
    if (!c.passed) {
      VLOG_WARN(kSubmitLogTarget, "[TX_REJECT] REASON=ComplianceFailed Sig={} TxHash={} Errors={}", sig, canonical,
                fmt::format("{}", c.errors));
      nlohmann::json details{{"sanctions_clear", c.sanctions_clear},
                             {"kyc_sufficient", c.kyc_sufficient},
                             {"travel_rule_satisfied", c.travel_rule_satisfied},
                             {"errors", c.errors}};
      co_return submit_reply(422, nlohmann::json{{"status", "error"},
                                                 {"code", "COMPLIANCE_REJECTED"},
                                                 {"message", "Transaction rejected by enterprise compliance preflight"},
                                                 {"tx_hash", canonical},
                                                 {"details", std::move(details)}});
    }
  }

  const u128 need = transaction::sender_debit(tx);
  auto lookup = s->balance(tx.from);
  const u128 have = co_await std::move(lookup);
  if (have < need) {
    VLOG_WARN(kSubmitLogTarget, "[TX_REJECT] REASON=InsufficientBalance Sig={} Sender={} Have={} Need={}", sig, tx.from,
              u128_to_string(have), u128_to_string(need));
    co_return submit_error(400, "INSUFFICIENT_BALANCE",
                           fmt::format("Sender has insufficient funds (have {}, need {})", u128_to_string(have),
                                       u128_to_string(need)));
  }
  if (tx.amount > kMaxSubmitAmount) {
    VLOG_WARN(kSubmitLogTarget, "[TX_REJECT] REASON=AmountTooLarge Sig={} Amount={}", sig, u128_to_string(tx.amount));
    co_return submit_error(400, "AMOUNT_TOO_LARGE",
                           fmt::format("Transfer amount {} exceeds maximum allowed ({})", u128_to_string(tx.amount),
                                       u128_to_string(kMaxSubmitAmount)));
  }

  const std::string client_hash = tx.tx_hash;
  if (!client_hash.empty() && client_hash != canonical) {
    VLOG_WARN(kSubmitLogTarget, "[TX HASH NORMALIZE] client_hash={} canonical_hash={}", client_hash, canonical);
  }
  tx.tx_hash = canonical;
  VLOG_INFO(kSubmitLogTarget, "[TX_SUBMIT:{}] - 🔄 Adding transaction directly to pipeline for TX_PROCESSOR", sig);

  AdmissionResult<Transaction> admitted = Err(AdmissionError::rejected("RuridaZeze not initialized"));
  if (ingress) {
    auto submission = ingress->submit_transaction(std::move(tx), options);
    admitted = co_await std::move(submission);
    if (admitted && !options.persist) ingress->admit_transaction(*admitted, false);
  }
  if (!admitted) {
    const AdmissionError& refusal = admitted.error();
    if (refusal.kind == AdmissionError::Kind::IntakeClosed) co_return submission_unavailable_reply();
    VLOG_WARN(kSubmitLogTarget, "[TX_REJECTED] Reason={} Sig={}", refusal.text, sig);
    const RejectClass cls = classify_reject(refusal.kind);
    co_return submit_error(cls.status, cls.code, fmt::format("Transaction rejected: {}", refusal.text));
  }
  const std::size_t pipeline = fabric ? s->pending_count(*fabric) : 0;
  VLOG_WARN(kSubmitLogTarget, "[TX_ACCEPTED] Sig={} PipelineSize={} TxHash={} Lane=Payment", sig, pipeline, canonical);
  co_return submit_reply(202, nlohmann::json{{"status", "success"},
                                             {"message", "Transaction accepted for processing"},
                                             {"tx_signature", sig},
                                             {"tx_hash", canonical},
                                             {"estimated_confirmation_time", "5-10 seconds"}});
}

}  // namespace

runtime::Task<SubmitReply> handle_submit_transaction(Transaction tx, std::shared_ptr<const SubmitHandlerServices> s) {
  return submit_checked(std::move(tx), std::move(s), SubmitOptions{});
}

runtime::Task<Status> readmit_stored_transaction(Transaction tx, std::shared_ptr<const SubmitHandlerServices> s) {
  SubmitOptions stored;
  stored.persist = false;
  auto submission = submit_checked(std::move(tx), std::move(s), stored);
  const SubmitReply reply = co_await std::move(submission);
  if (reply.status == 202) co_return Status{};
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    co_return Err(body["message"].get<std::string>());
  }
  co_return Err(fmt::format("refused with status {}", reply.status));
}

SubmitTransactionHandler make_submit_transaction_handler(std::shared_ptr<const SubmitHandlerServices> services) {
  return [services = std::move(services)](Transaction tx) { return handle_submit_transaction(std::move(tx), services); };
}

}  // namespace velta::tx_fabric
