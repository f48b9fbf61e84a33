#pragma once
// Transactions that arrive on QUIC streams: the "BTX1" batch answered with its "BTA1"
// acknowledgement, the "FBT1" batch a validator forwards, the "FWTX" transaction forwarded
// to the leader, and the `Tx` gossip kind on unidirectional streams. The stream handlers
// read the stream and write the answer; everything else goes through the services here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network/tx_frames.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr const char* kQuicTxLogTarget = "velta_blockchain::network::quic_tx";

// Why the payload of an FWTX frame gave no transaction.
enum class ForwardedTxFault {
  Record,  // the forwarded record does not decode
  TxData,  // its transaction bytes are neither the compact nor the JSON form
};

struct QuicTxServices {
  // Whether the transaction fabric exists.
  std::function<bool()> fabric_ready;
  // The transaction an FWTX payload (the bytes after the prefix) carries, `origin` Network
  // when it came as transaction bytes.
  std::function<Result<transaction::Transaction, ForwardedTxFault>(ByteView)> forwarded_transaction;
  // The signature check of one transaction; run on the blocking pool.
  std::function<Status(const transaction::Transaction&)> verify_signature;
  // Canonical admission of one transaction.
  std::function<runtime::Task<Status>(transaction::Transaction)> submit_transaction;
  // Admission of a list: (transactions, largest batch, admission workers, origin).
  std::function<runtime::Task<Result<BatchAdmissionCounts>>(std::vector<transaction::Transaction>, std::size_t,
                                                           std::size_t, transaction::TxOrigin)>
      submit_transaction_batch;
  // Strict admission check and hand-off to the processing pipeline; the error's display text.
  std::function<runtime::Task<Status>(transaction::Transaction)> route_transaction;
  // Whether the peer is a validator of the set with at least the minimum stake.
  std::function<runtime::Task<bool>(const std::string&)> is_consensus_validator;
};

// The services' signature check on the blocking pool; a job that throws becomes
// "Task panic: {}".
runtime::Task<Status> verify_off_workers(const QuicTxServices& services, const transaction::Transaction& tx);

// A BTX1 request (the whole stream): the acknowledgement to write back. A batch refused as
// a whole is logged and acknowledged as one rejected.
runtime::Task<std::array<std::uint8_t, kBatchAckSize>> answer_transaction_batch(const QuicTxServices& services,
                                                                                std::string peer, Bytes frame);

// An FBT1 frame (the whole stream) from `peer`: only from a consensus validator, then
// admitted as Network transactions.
runtime::Task<void> handle_forwarded_batch(const QuicTxServices& services, std::string peer, Bytes frame);

// An FWTX frame (the whole stream, more than the prefix) from `peer`. The transaction goes
// to admission only once its signature verifies; a record without transaction bytes has
// none and is refused.
runtime::Task<void> handle_forwarded_transaction(const QuicTxServices& services, std::string peer, Bytes frame);

// A `Tx` gossip message received on a unidirectional stream.
runtime::Task<void> handle_uni_stream_tx(const QuicTxServices& services, transaction::Transaction tx);

// Whether a refusal text reports a duplicate ("Duplicate", "already exists", "duplicate").
bool is_duplicate_refusal(std::string_view text);

}  // namespace velta::network
