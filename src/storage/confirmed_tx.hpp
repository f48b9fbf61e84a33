#pragma once
// Staging a confirmed transaction into a write batch: its record in
// confirmed_transactions and its lookup entries in transaction_index.
#include <string>
#include <string_view>
#include <unordered_set>

#include "storage/store.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::storage {

// transaction_index entries of one transaction, each holding `storage_key`: the signature
// and its lower-case form (when not empty and different), "{from}_{ts}", "{to}_{ts}",
// "addr_{from}_{ts}", "addr_{to}_{ts}".
void write_transaction_index_entries(WriteBatch& batch, ColumnFamily transaction_index,
                                     const transaction::Transaction& tx, std::string_view storage_key);

// Puts the compact transaction under its transaction_id into confirmed_transactions and,
// when transaction_index exists, its index entries. Writes nothing itself. Errors:
// "Missing CONFIRMED_TX_CF"; "Failed to serialize transaction: {}".
Status stage_confirmed_transaction(const transaction::Transaction& tx, WriteBatch& batch, const Store& db);
inline Status persist_confirmed_transaction(const transaction::Transaction& tx, WriteBatch& batch, const Store& db) {
  return stage_confirmed_transaction(tx, batch, db);
}

// Whether the transaction's storage key (canonical_tx_hash) is in `keys`.
bool tx_key_in_set(const std::unordered_set<std::string>& keys, const transaction::Transaction& tx);

}  // namespace velta::storage
