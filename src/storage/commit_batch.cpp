#include "storage/commit_batch.hpp"

#include <exception>

#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "runtime/panic.hpp"
#include "storage/block_lookup.hpp"
#include "storage/commit_records.hpp"
#include "storage/confirmed_tx.hpp"
#include "storage/database.hpp"
#include "storage/evm_state.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "util/log.hpp"

namespace velta::storage {

codec::CompactResult<Bytes> encode_account_data(const account::AccountData& data) { return codec::compact_encode(data); }

Result<WriteBatch> persist_confirmed_transactions(const BlockCommitInput& input) {
  WriteBatch batch;
  if (auto st = append_block_commit_writes(input, batch); !st) return Err(std::move(st).error());
  return batch;
}

Status append_block_commit_writes(const BlockCommitInput& input, WriteBatch& batch) {
  const Store& db = *input.db;
  ColumnFamily accounts = db.cf(ACCOUNTS_CF);
  if (!accounts) return Err(std::string("Could not get accounts column family"));
  for (const auto& [key, data] : input.account_updates) {
    auto bytes = encode_account_data(data);
    if (!bytes) return Err(bytes.error().message);
    batch.put(accounts, key, *bytes);
  }
  for (const auto& kv : input.kv_updates) {
    ColumnFamily contract_kv = db.cf(CONTRACT_KV_CF);
    if (!contract_kv) {
      VLOG_ERROR(kStorageLogTarget, "[CONTRACT_KV] CONTRACT_KV_CF missing  -  KV update dropped for key len={}",
                 kv.key.size());
      continue;
    }
    if (kv.value.empty()) {
      batch.del(contract_kv, kv.key);
    } else {
      batch.put(contract_kv, kv.key, kv.value);
    }
  }
  if (auto st = stage_contract_records(db, batch, input.contract_records); !st) return Err(std::move(st).error());
  VLOG_DEBUG(kStorageLogTarget, "[EVM-NONCE-TRACE] store_and_process_block LEGACY-mode block hash={} evm_writes.len()={}",
            std::string_view(input.block_hash).substr(0, 12), input.evm_writes.size());
  // EVM state after the accounts rows: its balance puts replace theirs for the same keys.
  write_evm_changes(db, batch, input.evm_writes);
  persist_evm_logs(db, batch, input.evm_logs);
  if (input.undo_block) {
    if (ColumnFamily undo = db.cf(UNDO_LOG_CF)) {
      batch.put(undo, input.undo_key, *input.undo_block);
      VLOG_DEBUG(kStorageLogTarget, "[UNDO] Persisted UndoBlock in atomic batch for block commit");
    } else {
      VLOG_ERROR(kStorageLogTarget, "[UNDO] UNDO_LOG_CF column family missing!");
    }
  }
  if (auto st = write_state_delta(db, batch, input.index, input.state_delta); !st) return Err(std::move(st).error());
  write_commit_marker(batch, db, input.slot, input.index, input.committed_hash);
  if (input.confirmed_transactions) {
    ColumnFamily confirmed = db.cf(CONFIRMED_TX_CF);
    if (!confirmed) return Err(std::string("Missing CONFIRMED_TX_CF in atomic block commit"));
    ColumnFamily index = db.cf(TRANSACTION_INDEX_CF);
    if (!index) return Err(std::string("Missing TRANSACTION_INDEX_CF in atomic block commit"));
    for (const auto& tx : *input.confirmed_transactions) {
      const std::string key = transaction::canonical_tx_hash(tx);
      auto bytes = transaction::encode_transaction_record(tx);
      if (!bytes) return Err(fmt::format("Failed to serialize confirmed tx: {}", bytes.error().message));
      batch.put(confirmed, key, *bytes);
      write_transaction_index_entries(batch, index, tx, key);
    }
  }
  if (input.durable_block) {
    ColumnFamily blocks = db.cf(BLOCKS_CF);
    if (!blocks) return Err(std::string("Missing BLOCKS_CF in atomic block commit"));
    ColumnFamily meta = db.cf(META_CF);
    if (!meta) return Err(std::string("Missing META_CF in atomic block commit"));
    const auto block_key = be8(input.index);
    batch.put(blocks, block_key, *input.durable_block);
    stage_block_hash_index(batch, db, input.block_hash, block_key);
    auto latest = db.get(meta, META_LATEST_BLOCK_INDEX);
    const std::optional<std::uint64_t> latest_index = latest && *latest ? read_be8(**latest) : std::nullopt;
    if (latest_index && *latest_index > input.index) {
      VLOG_DEBUG(kStorageLogTarget, "[COMMIT] Block {} stored below latest block {}; latest pointers kept",
                 input.index, *latest_index);
    } else {
      batch.put(blocks, LATEST_BLOCK_KEY, *input.durable_block);
      batch.put(meta, META_LATEST_BLOCK_INDEX, block_key);
      batch.put(meta, META_LATEST_BLOCK_HASH, input.block_hash);
    }
  }
  return {};
}

runtime::Task<Result<WriteBatch>> build_block_commit_batch_blocking(BlockCommitInput input) {
  // The job is named before the await: GCC 12 mishandles a lambda temporary in a co_await.
  auto job = [input = std::move(input)] { return persist_confirmed_transactions(input); };
  std::exception_ptr failure;
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Err(fmt::format("commit batch task failed: {}", runtime::describe_panic(failure).message));
}

}  // namespace velta::storage
