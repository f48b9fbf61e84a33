#pragma once
// Compact form of Transaction: its 22 members in declaration order.
#include <vector>

#include "codec/compact.hpp"
#include "transaction/transaction.hpp"

namespace velta::transaction {

constexpr std::uint32_t compact_variant_count(TransactionType) { return kTransactionTypeCount; }
constexpr std::uint32_t compact_variant_count(TxOrigin) { return kTxOriginCount; }

template <class V, codec::RecordOf<KvAccess> T>
void compact_fields(V& v, T& k) {
  v(k.contract, k.key, k.writable);
}

template <class V, codec::RecordOf<Transaction> T>
void compact_fields(V& v, T& t) {
  v(t.recent_blockhash, t.last_valid_slot, t.from, t.to, t.amount, t.compute_units, t.fee, t.signature,
    t.public_key, t.timestamp, t.tx_hash, t.processor, t.wasm, t.priority_fee, t.idempotency_key,
    t.transaction_type, t.origin, t.vote_data, t.read_set, t.write_set, t.kv_access_list, t.token_op);
}

// The record form that stores and hashes use: measured, allocated once, written.
codec::CompactResult<Bytes> encode_transaction_record(const Transaction& tx,
                                                      codec::CompactOptions options = codec::CompactOptions::Plain);
// Reads one transaction from the start of `bytes`; later bytes are ignored.
codec::CompactResult<Transaction> decode_transaction_record(ByteView bytes);
// A list of transactions: the 8-byte count, then each transaction.
codec::CompactResult<Bytes> encode_transaction_list(const std::vector<Transaction>& txs,
                                                    codec::CompactOptions options = codec::CompactOptions::Plain);
codec::CompactResult<std::vector<Transaction>> decode_transaction_list(ByteView bytes);
// As decode_transaction_list, refusing bytes after the list.
codec::CompactResult<std::vector<Transaction>> decode_transaction_list_strict(ByteView bytes);

}  // namespace velta::transaction

VELTA_COMPACT_EXTERN(::velta::transaction::Transaction)
