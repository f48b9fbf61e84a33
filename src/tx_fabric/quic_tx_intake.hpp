#pragma once
// The ingress side of transactions that arrive on QUIC streams: the transaction an "FWTX"
// record carries, the batch admission of "BTX1" and "FBT1" frames, and the node's services
// for the stream handlers.
#include <cstddef>
#include <functional>
#include <vector>

#include "network/quic_message_kinds_tx.hpp"
#include "network/tx_frames.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/fabric_types.hpp"
#include "tx_fabric/pre_validated_tx.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

// A Transfer rebuilt from the record's own fields, for a record without transaction bytes:
// `signature` and `tx_hash` are the hexadecimal record hash, no public key, origin Unknown.
transaction::Transaction transaction_from_record_fields(const PreValidatedTx& record);

// The transaction of an FWTX payload (the bytes after the prefix): its transaction bytes in
// the compact form, else the JSON form (only white space after the value), with `origin`
// Network; without transaction bytes, transaction_from_record_fields.
Result<transaction::Transaction, network::ForwardedTxFault> forwarded_transaction(ByteView payload);

// Batch admission (batch_admission.hpp) through the process ingress.
runtime::Task<Result<network::BatchAdmissionCounts>> submit_transaction_batch(
    std::vector<transaction::Transaction> txs, std::size_t max_batch, std::size_t admission_concurrency,
    transaction::TxOrigin origin);

// The node's: the process ingress and its fabric, the native signature check, the batch
// above and route_transaction with the process pipeline services. `is_consensus_validator`
// stays empty: the stream handler fills it from its validator set.
network::QuicTxServices process_quic_tx_services();

}  // namespace velta::tx_fabric
