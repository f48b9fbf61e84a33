#include "tx_fabric/quic_tx_intake.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "codec/compact.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/panic.hpp"
#include "transaction/signature.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "tx_fabric/pipeline.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {

namespace {

bool contains_duplicate_word(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("duplicate") != std::string::npos;
}

void count_up(std::uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

}  // namespace

transaction::Transaction transaction_from_record_fields(const PreValidatedTx& record) {
  transaction::Transaction tx;
  tx.from = util::base58_encode(record.from);
  tx.to = util::base58_encode(record.to);
  tx.amount = record.amount;
  tx.fee = record.fee;
  tx.signature = util::hex_encode(record.tx_hash);
  tx.timestamp = record.timestamp;
  tx.tx_hash = tx.signature;
  tx.priority_fee = record.fee;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.origin = transaction::TxOrigin::Unknown;
  return tx;
}

Result<transaction::Transaction, network::ForwardedTxFault> forwarded_transaction(ByteView payload) {
  auto record = codec::compact_decode<PreValidatedTx>(payload);
  if (!record) return Err(network::ForwardedTxFault::Record);
  if (record->tx_data.empty()) return transaction_from_record_fields(*record);
  transaction::Transaction tx;
  if (auto compact = transaction::decode_transaction_record(record->tx_data)) {
    tx = std::move(*compact);
  } else if (auto json = transaction::transaction_from_json(ByteView(record->tx_data))) {
    tx = std::move(*json);
  } else {
    return Err(network::ForwardedTxFault::TxData);
  }
  tx.origin = transaction::TxOrigin::Network;
  return tx;
}

runtime::Task<Result<network::BatchAdmissionCounts>> submit_transaction_batch(
    std::vector<transaction::Transaction> txs, std::size_t max_batch, std::size_t admission_workers,
    transaction::TxOrigin origin, SingleAdmission admit) {
  if (txs.empty() || txs.size() > max_batch) co_return Err(network::batch_size_error(max_batch));
  const auto verify_start = std::chrono::steady_clock::now();
  // The pool job may outlive a cancelled caller: it owns the list while it checks it.
  auto batch = std::make_shared<std::vector<transaction::Transaction>>(std::move(txs));
  auto job = [batch] {
    std::vector<bool> ok;
    ok.reserve(batch->size());
    for (const auto& tx : *batch) ok.push_back(static_cast<bool>(transaction::verify_native_signature(tx, false)));
    return ok;
  };
  auto check = runtime::run_blocking(std::move(job));
  std::vector<bool> signed_ok;
  try {
    signed_ok = co_await std::move(check);
  } catch (...) {
    co_return Err("batch signature worker failed: " + runtime::describe_panic(std::current_exception()).message);
  }
  const double verify_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - verify_start).count();

  network::BatchAdmissionCounts counts;
  std::vector<transaction::Transaction>& txs_checked = *batch;
  for (std::size_t i = 0; i < txs_checked.size(); ++i) {
    if (!signed_ok[i]) {
      count_up(counts.rejected);
      count_up(counts.invalid);
      continue;
    }
    txs_checked[i].origin = origin;
    auto admitted = co_await admit(std::move(txs_checked[i]));
    if (admitted) {
      count_up(counts.accepted);
    } else if (admitted.error().kind == AdmissionError::Kind::Duplicate || contains_duplicate_word(admitted.error().text)) {
      count_up(counts.duplicates);
    } else {
      count_up(counts.rejected);
    }
  }
  const std::size_t workers = admission_workers == 0 ? 1 : std::min({admission_workers, txs_checked.size(), std::size_t{1024}});
  VLOG_INFO(kIngressLogTarget,
            "[QUIC FBT1] batch total={} accepted={} rejected={} duplicates={} invalid={} admission_workers={} "
            "verify_ms={:.3}",
            txs_checked.size(), counts.accepted, counts.rejected, counts.duplicates, counts.invalid, workers, verify_ms);
  co_return counts;
}

runtime::Task<Result<network::BatchAdmissionCounts>> submit_transaction_batch(
    std::vector<transaction::Transaction> txs, std::size_t max_batch, std::size_t admission_workers,
    transaction::TxOrigin origin) {
  auto ingress = ingress_handle();
  if (!ingress) co_return Err(std::string("internal error - persistence not initialized"));
  // Named before the co_await: GCC 12 destroys a lambda temporary inside it twice, which
  // would release the ingress handle once too often.
  SingleAdmission admit = [ingress](transaction::Transaction tx) {
    return ingress->submit_transaction(std::move(tx), SubmitOptions{});
  };
  auto submitting = submit_transaction_batch(std::move(txs), max_batch, admission_workers, origin, std::move(admit));
  co_return co_await std::move(submitting);
}

network::QuicTxServices process_quic_tx_services() {
  network::QuicTxServices s;
  s.fabric_ready = [] {
    auto ingress = ingress_handle();
    return ingress && ingress->fabric() != nullptr;
  };
  s.forwarded_transaction = [](ByteView payload) { return forwarded_transaction(payload); };
  s.verify_signature = [](const transaction::Transaction& tx) { return transaction::verify_native_signature(tx, false); };
  s.submit_transaction = [](transaction::Transaction tx) -> runtime::Task<Status> {
    auto ingress = ingress_handle();
    if (!ingress) co_return Err(std::string("internal error - persistence not initialized"));
    co_return co_await ingress->submit_transaction_plain(std::move(tx));
  };
  s.submit_transaction_batch = [](std::vector<transaction::Transaction> txs, std::size_t max_batch,
                                  std::size_t workers, transaction::TxOrigin origin) {
    return submit_transaction_batch(std::move(txs), max_batch, workers, origin);
  };
  auto pipeline = std::make_shared<const PipelineServices>(process_pipeline_services());
  s.route_transaction = [pipeline](transaction::Transaction tx) -> runtime::Task<Status> {
    auto routed = co_await route_transaction(std::move(tx), pipeline);
    if (!routed) co_return Err(routed.error().to_string());
    co_return Status{};
  };
  return s;
}

}  // namespace velta::tx_fabric
