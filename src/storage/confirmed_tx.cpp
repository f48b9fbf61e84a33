#include "storage/confirmed_tx.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/core.h>

#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::storage {

void write_transaction_index_entries(WriteBatch& batch, ColumnFamily transaction_index,
                                     const transaction::Transaction& tx, std::string_view storage_key) {
  if (!tx.signature.empty()) {
    batch.put(transaction_index, tx.signature, storage_key);
    std::string lower = tx.signature;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != tx.signature) batch.put(transaction_index, lower, storage_key);
  }
  batch.put(transaction_index, fmt::format("{}_{}", tx.from, tx.timestamp), storage_key);
  batch.put(transaction_index, fmt::format("{}_{}", tx.to, tx.timestamp), storage_key);
  batch.put(transaction_index, fmt::format("addr_{}_{}", tx.from, tx.timestamp), storage_key);
  batch.put(transaction_index, fmt::format("addr_{}_{}", tx.to, tx.timestamp), storage_key);
}

Status stage_confirmed_transaction(const transaction::Transaction& tx, WriteBatch& batch, const Store& db) {
  ColumnFamily confirmed = db.cf(CONFIRMED_TX_CF);
  if (!confirmed) return Err("Missing CONFIRMED_TX_CF");
  auto bytes = transaction::encode_transaction_record(tx);
  if (!bytes) return Err(fmt::format("Failed to serialize transaction: {}", bytes.error().message));
  const std::string id = transaction::transaction_id(tx);
  batch.put(confirmed, id, *bytes);
  if (ColumnFamily index = db.cf(TRANSACTION_INDEX_CF)) write_transaction_index_entries(batch, index, tx, id);
  return {};
}

bool tx_key_in_set(const std::unordered_set<std::string>& keys, const transaction::Transaction& tx) {
  return keys.contains(transaction::canonical_tx_hash(tx));
}

}  // namespace velta::storage
