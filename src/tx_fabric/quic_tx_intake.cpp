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
#include "tx_fabric/batch_admission.hpp"
#include "tx_fabric/pipeline.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {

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
    std::vector<transaction::Transaction> txs, std::size_t max_batch, std::size_t admission_concurrency,
    transaction::TxOrigin origin) {
  auto ingress = ingress_handle();
  if (!ingress) co_return Err(std::string("internal error - persistence not initialized"));
  auto submitting =
      submit_transaction_batch(std::move(txs), max_batch, admission_concurrency, origin, process_batch_admission_deps(ingress));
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
