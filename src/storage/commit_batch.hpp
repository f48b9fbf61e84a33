#pragma once
// The atomic batch of one stored block: accounts, contract key-values and records, EVM
// changes, the undo record, the state delta, the accounts-commit marker, the confirmed
// transactions and the block itself. The builder writes nothing; the caller sends the batch to
// the database writer. Blocking (a column-family lookup and one read): run it on the blocking
// pool (build_block_commit_batch_blocking).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_data.hpp"
#include "blockchain/state_delta.hpp"
#include "contract/contract_record.hpp"
#include "runtime/task.hpp"
#include "storage/index_records.hpp"
#include "storage/store.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::storage {

struct BlockCommitInput {
  std::shared_ptr<Store> db;
  std::map<std::string, account::AccountData> account_updates;
  std::vector<blockchain::KvUpdate> kv_updates;  // an empty value deletes the key
  std::vector<contract::Contract> contract_records;
  std::string block_hash;
  std::vector<blockchain::EvmStateChange> evm_writes;
  std::vector<StoredEvmLog> evm_logs;
  std::string undo_key;
  std::optional<Bytes> undo_block;
  Bytes state_delta;
  std::uint64_t index = 0;
  std::uint64_t slot = 0;
  std::string committed_hash;
  std::optional<std::vector<transaction::Transaction>> confirmed_transactions;
  std::optional<Bytes> durable_block;  // the compact Block record
};

// The compact AccountData (17 bytes, or 25 plus the storage length).
codec::CompactResult<Bytes> encode_account_data(const account::AccountData& data);

// The batch, or the first hard failure's text ("Could not get accounts column family",
// "missing state_deltas column family", "Missing CONFIRMED_TX_CF in atomic block commit",
// "Missing TRANSACTION_INDEX_CF in atomic block commit", "Missing BLOCKS_CF in atomic block
// commit", "Missing META_CF in atomic block commit", an encoder's or the contract writer's
// text). A missing contract_kv or undo_log only logs. The latest-block pointers are left
// alone when meta_cf already names a higher latest_block_index.
Result<WriteBatch> persist_confirmed_transactions(const BlockCommitInput& input);
// The same writes added to `batch` (which may already hold other blocks' writes); on an error
// the batch may hold part of them.
Status append_block_commit_writes(const BlockCommitInput& input, WriteBatch& batch);

// persist_confirmed_transactions on the blocking pool; a failure of the job itself becomes
// an error text.
runtime::Task<Result<WriteBatch>> build_block_commit_batch_blocking(BlockCommitInput input);

}  // namespace velta::storage
