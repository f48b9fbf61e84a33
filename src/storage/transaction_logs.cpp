#include "storage/transaction_logs.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"

namespace velta::storage {

std::string transaction_log_record(const blockchain::Block& block, const blockchain::Transaction& tx) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("amount");
  w.u128(tx.amount);
  w.key("block_hash");
  w.string(block.hash);
  w.key("block_index");
  w.u64(block.index);
  w.key("fee");
  w.u64(tx.fee);
  w.key("from");
  w.string(tx.from);
  w.key("slot");
  w.u64(block.slot);
  w.key("status");
  w.string("confirmed");
  w.key("timestamp");
  w.u64(block.timestamp);
  w.key("to");
  w.string(tx.to);
  w.key("type");
  w.string(transaction::to_string(tx.transaction_type));
  w.end_object();
  return out;
}

std::string transaction_log_hash_key(const blockchain::Transaction& tx) { return "sig:" + tx.tx_hash; }

std::string transaction_log_slot_key(const blockchain::Block& block, const blockchain::Transaction& tx) {
  return fmt::format("slot:{}:{}", block.slot, tx.tx_hash);
}

std::vector<std::pair<std::string, std::string>> transaction_log_writes(const blockchain::Block& block) {
  std::vector<std::pair<std::string, std::string>> writes;
  writes.reserve(2 * block.transactions.size());
  for (const auto& tx : block.transactions) {
    std::string record = transaction_log_record(block, tx);
    writes.emplace_back(transaction_log_hash_key(tx), record);
    writes.emplace_back(transaction_log_slot_key(block, tx), std::move(record));
  }
  return writes;
}

void write_transaction_logs(Store& db, const blockchain::Block& block) {
  ColumnFamily logs = db.cf(TRANSACTION_LOGS_CF);
  if (logs == nullptr) return;
  // One put each, no batch; a failed put is dropped: the logs never hold up a block's intake.
  for (const auto& [key, record] : transaction_log_writes(block)) (void)db.put(logs, key, record);
}

}  // namespace velta::storage
