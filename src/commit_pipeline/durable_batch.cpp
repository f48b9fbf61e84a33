#include "commit_pipeline/durable_batch.hpp"

#include <fmt/format.h>

#include "codec/compact.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/commit_records.hpp"
#include "storage/confirmed_tx.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "util/env.hpp"

namespace velta::commit_pipeline {

Result<storage::WriteBatch, StateBatchError> build_state_batch(const storage::Store& db, const WriteSet& writes,
                                                               const blockchain::Block& block) {
  storage::ColumnFamily accounts = db.cf(storage::ACCOUNTS_CF);
  if (accounts == nullptr) {
    return Err(StateBatchError{StateBatchError::Kind::AccountsFamilyMissing, "ACCOUNTS_CF not found"});
  }
  storage::WriteBatch batch;
  for (const auto& [address, data] : writes.accounts) {
    auto bytes = codec::compact_encode(data);
    if (!bytes) continue;
    batch.put(accounts, address, *bytes);
  }
  if (storage::ColumnFamily contract_kv = db.cf(storage::CONTRACT_KV_CF)) {
    for (const auto& kv : writes.contract_kv) {
      if (kv.value.empty()) {
        batch.del(contract_kv, kv.key);
      } else {
        batch.put(contract_kv, kv.key, kv.value);
      }
    }
  }
  if (writes.state_delta) {
    if (auto written = storage::write_state_delta(db, batch, block.index, *writes.state_delta); !written) {
      return Err(StateBatchError{StateBatchError::Kind::StateDeltaWrite, std::move(written).error()});
    }
  }
  storage::write_commit_marker(batch, db, block.slot, block.index, block.hash);
  return batch;
}

runtime::Task<Status> write_state_batch_durably(storage::WriteBatch batch, std::shared_ptr<storage::Store> db,
                                                const storage::DbWriterSender* writer) {
  if (writer != nullptr && writer->valid()) {
    auto [ack, receiver] = storage::make_write_ack();
    storage::DbWriterCommand command = storage::ApplyBatchAck{std::move(batch), std::move(ack)};
    auto sent = co_await writer->send_async(command);
    if (!sent) co_return Err(fmt::format("DB_WRITER send failed: {}", "channel closed"));
    const storage::AckOutcome outcome = co_await receiver.wait_async();
    if (outcome.written()) co_return Status{};
    if (outcome.status == storage::AckStatus::Failed) {
      co_return Err(fmt::format("DB_WRITER account batch failed: {}", outcome.error));
    }
    co_return Err("DB_WRITER account batch ack channel dropped");
  }
  auto job = [db, batch = std::move(batch)]() mutable -> Status {
    if (auto written = db->write(batch); !written) {
      return Err(fmt::format("direct account batch write failed: {}", written.error()));
    }
    if (auto flushed = db->flush_wal(util::wal_sync_enabled()); !flushed) {
      return Err(fmt::format("direct account batch WAL flush failed: {}", flushed.error()));
    }
    return {};
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

std::optional<storage::WriteBatch> build_transaction_index_batch(const storage::Store& db,
                                                                 const blockchain::Block& block,
                                                                 bool require_unconfirmed, std::size_t* written) {
  storage::ColumnFamily confirmed = db.cf(storage::CONFIRMED_TX_CF);
  storage::ColumnFamily index = db.cf(storage::TRANSACTION_INDEX_CF);
  storage::ColumnFamily unconfirmed = db.cf(storage::UNCONFIRMED_TX_CF);
  if (confirmed == nullptr || index == nullptr || (require_unconfirmed && unconfirmed == nullptr)) return std::nullopt;
  storage::WriteBatch batch;
  std::size_t count = 0;
  for (const auto& tx : block.transactions) {
    // Puts nothing for a transaction that cannot be encoded.
    if (!storage::stage_confirmed_transaction(tx, batch, db)) continue;
    if (unconfirmed != nullptr) batch.del(unconfirmed, canonical_tx_hash(tx));
    ++count;
  }
  if (written != nullptr) *written = count;
  return batch;
}

TxIndexWrite write_transaction_index(storage::Store& db, const blockchain::Block& block,
                                     bool require_unconfirmed) {
  TxIndexWrite outcome;
  auto batch = build_transaction_index_batch(db, block, require_unconfirmed, &outcome.written);
  if (!batch) {
    outcome.kind = TxIndexWrite::Kind::family_missing;
    return outcome;
  }
  if (auto status = db.write(*batch); !status) {
    outcome.kind = TxIndexWrite::Kind::write_failed;
    outcome.error = status.error();
  }
  return outcome;
}

Status delete_unconfirmed_transactions(storage::Store& db, const blockchain::Block& block) {
  storage::ColumnFamily unconfirmed = db.cf(storage::UNCONFIRMED_TX_CF);
  if (unconfirmed == nullptr || block.transactions.empty()) return {};
  storage::WriteBatch batch;
  for (const auto& tx : block.transactions) batch.del(unconfirmed, canonical_tx_hash(tx));
  return db.write(batch);
}

Status delete_finalized_hash_for_slot_db(const storage::Database& db, std::uint64_t slot) {
  storage::Store& store = db.db();
  storage::ColumnFamily finalized = store.cf(storage::FINALIZED_HASHES_CF);
  if (finalized == nullptr) return Err(fmt::format("Missing CF '{}'", storage::FINALIZED_HASHES_CF));
  if (auto deleted = store.del(finalized, storage::be8(slot)); !deleted) {
    return Err(fmt::format("DB delete error (delete_finalized_hash_for_slot_db): {}", deleted.error()));
  }
  return {};
}

}  // namespace velta::commit_pipeline
