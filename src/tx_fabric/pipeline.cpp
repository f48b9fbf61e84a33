#include "tx_fabric/pipeline.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "blockchain/tx_canonical_limits.hpp"
#include "runtime/timer.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/enterprise_admission.hpp"
#include "tx_fabric/peer_tx_rules.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;
using transaction::Transaction;

constexpr std::string_view kPipelineLogTarget = "velta_blockchain::tx_pipeline";

Unexpected<BlockchainError> pipeline_refusal(BlockchainErrorKind kind, std::string text) {
  return Err(BlockchainError(kind, std::move(text)));
}

}  // namespace

PipelineServices process_pipeline_services() {
  PipelineServices s;
  s.ingress = [] { return ingress_handle(); };
  s.verify_tx_signature = [](const Transaction& tx) { return verify_tx_signature(tx); };
  s.validate_transaction = [rules = std::make_shared<const PeerTxRuleServices>(process_peer_tx_rule_services())](
                               Transaction tx) { return validate_transaction(std::move(tx), rules); };
  s.screen_recipient = [](const std::string& from, const std::string& to) {
    auto checks = enterprise_admission();
    return checks && checks->screen_recipient ? checks->screen_recipient(from, to) : std::optional<std::string>();
  };
  s.check_signing_policy = [](const std::string& from, const std::string& to, u128 amount) {
    auto checks = enterprise_admission();
    return checks && checks->check_signing_policy ? checks->check_signing_policy(from, to, amount)
                                                  : std::vector<std::pair<std::string, std::string>>();
  };
  return s;
}

runtime::Task<Result<void, BlockchainError>> submit_to_pipeline(Transaction tx, std::string source,
                                                                std::shared_ptr<const PipelineServices> s) {
  const std::string hash = transaction::canonical_tx_hash(tx);
  const std::string label = fmt::format("[{}:{}]", source, hash);
  VLOG_DEBUG(kPipelineLogTarget, "{} - Received new transaction.", label);

  if (Status sig = s->verify_tx_signature(tx); !sig) {
    VLOG_ERROR(kPipelineLogTarget, "{} - ❌ Signature validation failed: {}", label, sig.error());
    co_return pipeline_refusal(BlockchainErrorKind::Signature, sig.error());
  }
  auto validation = s->validate_transaction(tx);
  if (Status valid = co_await std::move(validation); !valid) {
    co_return pipeline_refusal(BlockchainErrorKind::Database, valid.error());
  }
  if (auto blocked = s->screen_recipient(tx.from, tx.to)) {
    VLOG_WARN(kPipelineLogTarget, "{} - Enterprise compliance BLOCKED (sanctions): {}", label, *blocked);
    co_return pipeline_refusal(BlockchainErrorKind::InvalidTransaction, fmt::format("Compliance rejection: {}", *blocked));
  }
  if (auto violations = s->check_signing_policy(tx.from, tx.to, tx.amount); !violations.empty()) {
    std::vector<std::string> texts;
    for (const auto& [what, detail] : violations) texts.push_back(fmt::format("{}: {}", what, detail));
    VLOG_WARN(kPipelineLogTarget, "{} - Enterprise custody BLOCKED: {}", label, fmt::format("{}", texts));
    co_return pipeline_refusal(BlockchainErrorKind::InvalidTransaction,
                               fmt::format("Custody policy violation: {}", fmt::join(texts, "; ")));
  }
  auto ingress = s->ingress();
  if (auto fabric = ingress ? ingress->fabric() : nullptr; fabric && fabric->dedup.is_duplicate_transaction(hash)) {
    co_return pipeline_refusal(BlockchainErrorKind::InvalidTransaction, "Duplicate transaction in pipeline");
  }

  for (int attempt = 1;; ++attempt) {
    AdmissionResult<Transaction> submitted = Err(AdmissionError::rejected("RuridaZeze not initialized"));
    if (s->submit) {
      auto submission = s->submit(tx);
      submitted = co_await std::move(submission);
    } else if (ingress) {
      auto submission = ingress->submit_transaction(tx, SubmitOptions{});
      submitted = co_await std::move(submission);
    }
    if (submitted) {
      VLOG_DEBUG(kPipelineLogTarget, "{} - Transaction submitted to pipeline.", label);
      VLOG_DEBUG(kPipelineLogTarget, "{} - Transaction processing pipeline completed successfully.", label);
      co_return Result<void, BlockchainError>{};
    }
    const std::string& reason = submitted.error().text;
    if (attempt == kPipelineAttempts) {
      VLOG_ERROR(kPipelineLogTarget, "{} - ❌ Failed to submit to pipeline after {} attempts: {}", label,
                 kPipelineAttempts, reason);
      co_return pipeline_refusal(BlockchainErrorKind::Pipeline, fmt::format("Failed to submit to pipeline: {}", reason));
    }
    VLOG_WARN(kPipelineLogTarget, "{} - ⚠️ Pipeline insertion failed (attempt {}): {}", label, attempt, reason);
    co_await runtime::sleep(s->retry_pause);
  }
}

runtime::Task<Result<void, BlockchainError>> route_transaction(Transaction tx,
                                                               std::shared_ptr<const PipelineServices> services) {
  if (auto limits = blockchain::check_tx_canonical_limits(tx); !limits) {
    std::string text = limits.error().to_string();
    VLOG_WARN(kPipelineLogTarget, "⛔ [STRICT ADMISSION] Rejected tx {}: {}", tx.signature, text);
    co_return pipeline_refusal(BlockchainErrorKind::InvalidTransaction, std::move(text));
  }
  VLOG_INFO(kPipelineLogTarget, "🚀 [TX_PROCESS] Routing incoming tx {} to canonical handler.", tx.signature);
  auto submission = submit_to_pipeline(std::move(tx), "GENERIC_PROCESSOR", std::move(services));
  co_return co_await std::move(submission);
}

std::vector<Transaction> take_block_transactions(RuridaZeze* ingress, std::uint64_t n) {
  if (ingress == nullptr) {
    VLOG_ERROR(kPipelineLogTarget, "RuridaZeze not initialized");
    return {};
  }
  auto txs = ingress->drain_ready_transactions(n);
  if (!txs.empty()) VLOG_INFO(kPipelineLogTarget, "[RuridaZeze] Drained {} TX(s) for block production", txs.size());
  return txs;
}

std::vector<Transaction> take_block_transactions(std::uint64_t n) { return take_block_transactions(ingress_handle().get(), n); }

}  // namespace velta::tx_fabric
