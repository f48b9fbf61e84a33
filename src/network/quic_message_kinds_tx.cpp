#include "network/quic_message_kinds_tx.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "runtime/blocking_pool.hpp"
#include "runtime/panic.hpp"
#include "util/log.hpp"

namespace velta::network {

namespace {

constexpr const char* kTxKindsLog = kQuicTxLogTarget;

std::string short_peer(const std::string& peer) { return peer.substr(0, 8); }

}  // namespace

runtime::Task<Status> verify_off_workers(const QuicTxServices& services, const transaction::Transaction& tx) {
  auto job = [verify = services.verify_signature, tx] { return verify(tx); };
  auto check = runtime::run_blocking(std::move(job));
  try {
    co_return co_await std::move(check);
  } catch (...) {
    co_return Err("Task panic: " + runtime::describe_panic(std::current_exception()).message);
  }
}

bool is_duplicate_refusal(std::string_view text) {
  return text.find("Duplicate") != std::string_view::npos || text.find("already exists") != std::string_view::npos ||
         text.find("duplicate") != std::string_view::npos;
}

runtime::Task<std::array<std::uint8_t, kBatchAckSize>> answer_transaction_batch(const QuicTxServices& services,
                                                                                std::string peer, Bytes frame) {
  auto txs = decode_transaction_batch(frame);
  Result<BatchAdmissionCounts> counts = Err(std::string());
  if (!txs) {
    counts = Err(std::move(txs).error());
  } else {
    counts = co_await services.submit_transaction_batch(std::move(*txs), kMaxFrameBatch, batch_admission_workers(),
                                                        transaction::TxOrigin::Local);
  }
  if (!counts) {
    VLOG_WARN(kTxKindsLog, "[QUIC BTX1] rejected transaction batch from {}: {}", peer, counts.error());
    co_return encode_batch_ack(kBatchRefused);
  }
  co_return encode_batch_ack(*counts);
}

runtime::Task<void> handle_forwarded_batch(const QuicTxServices& services, std::string peer, Bytes frame) {
  if (!co_await services.is_consensus_validator(peer)) {
    VLOG_WARN(kTxKindsLog, "[QUIC FBT1] rejected forwarded batch from non-validator {}", peer);
    co_return;
  }
  auto txs = decode_forwarded_batch(frame);
  if (!txs) {
    VLOG_WARN(kTxKindsLog, "[QUIC FBT1] invalid batch from {}: {}", peer, txs.error());
    co_return;
  }
  auto admitted = co_await services.submit_transaction_batch(std::move(*txs), kMaxFrameBatch,
                                                             kDefaultBatchAdmissionWorkers, transaction::TxOrigin::Network);
  if (!admitted) VLOG_DEBUG(kTxKindsLog, "[QUIC FBT1] batch admission from {} failed: {}", peer, admitted.error());
}

runtime::Task<void> handle_forwarded_transaction(const QuicTxServices& services, std::string peer, Bytes frame) {
  if (!services.fabric_ready()) co_return;
  const std::string who = short_peer(peer);
  const ByteView payload = ByteView(frame).subspan(std::min(frame.size(), kForwardedTxPrefix.size()));
  auto tx = services.forwarded_transaction(payload);
  if (!tx && tx.error() == ForwardedTxFault::Record) {
    VLOG_TRACE(kTxKindsLog, "[LEADER_FWD] Failed to deserialize FWTX from {}", who);
    co_return;
  }
  VLOG_TRACE(kTxKindsLog, "[LEADER_FWD] Received forwarded TX via QUIC from {}", who);
  if (!tx) {
    VLOG_TRACE(kTxKindsLog, "[LEADER_FWD] Failed to deserialize binary/legacy tx_data from {}", who);
    co_return;
  }
  if (auto verified = co_await verify_off_workers(services, *tx); !verified) {
    VLOG_TRACE(kTxKindsLog, "[LEADER_FWD] Canonical ingress rejected forwarded TX: {}", verified.error());
    co_return;
  }
  if (auto submitted = co_await services.submit_transaction(std::move(*tx)); !submitted) {
    VLOG_TRACE(kTxKindsLog, "[LEADER_FWD] Canonical ingress rejected forwarded TX: {}", submitted.error());
  }
}

runtime::Task<void> handle_uni_stream_tx(const QuicTxServices& services, transaction::Transaction tx) {
  auto routed = co_await services.route_transaction(std::move(tx));
  if (routed) co_return;
  if (is_duplicate_refusal(routed.error())) {
    VLOG_DEBUG(kTxKindsLog, "♻️ [UniStream] Ignored duplicate tx: {}", routed.error());
  } else {
    VLOG_WARN(kTxKindsLog, "❌ uni-stream tx processing failed: {}", routed.error());
  }
}

}  // namespace velta::network
