#pragma once
// What one finalized block writes, made durable as one atomic batch on the main database, and
// the transaction-index batch written once the block is on the chain.
//
// Atomic state batch, in this order:
//   accounts       address text -> compact AccountData (balance u128 LE, optional data)
//   contract_kv    put (key, value); an empty value deletes the key; left out without the family
//   state_deltas   be8(block index) -> delta bytes, and the key index - retention deleted
//   meta_cf        accounts_committed_slot / _index (be8) and accounts_committed_hash
// Transaction-index batch, per transaction in block order: confirmed_transactions put
// canonical hash -> compact transaction, unconfirmed_transactions delete,
// transaction_index entries. Written with default options (no sync, no log flush).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_data.hpp"
#include "blockchain/block.hpp"
#include "blockchain/state_delta.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Database;
class DbWriterSender;
}  // namespace velta::storage

namespace velta::commit_pipeline {

// The writes one finalized block commits. (No EVM store exists yet: EVM state changes and logs
// are not part of it.)
struct WriteSet {
  std::map<std::string, account::AccountData> accounts;
  std::vector<blockchain::KvUpdate> contract_kv;  // an empty value deletes the key
  std::optional<Bytes> state_delta;

  bool empty() const { return accounts.empty() && contract_kv.empty() && !state_delta; }
};

// Why a state batch could not be built: the kind callers branch on, and the text they log.
struct StateBatchError {
  enum class Kind { AccountsFamilyMissing, StateDeltaWrite };
  Kind kind;
  std::string text;  // "ACCOUNTS_CF not found", "missing state_deltas column family", ...
};

// The atomic state batch of `writes` for `block`. An account whose record cannot be encoded is
// left out.
Result<storage::WriteBatch, StateBatchError> build_state_batch(const storage::Store& db, const WriteSet& writes,
                                                               const blockchain::Block& block);

// Makes the batch durable: through `writer` when it runs (waiting for queue room and for the
// acknowledgement, without time-out), else written directly and the write-ahead log flushed,
// synced unless the write-sync rule relaxes it. The error text of the first failure: "DB_WRITER
// send failed: {}", "DB_WRITER account batch ack channel dropped", "DB_WRITER account batch
// failed: {}", "direct account batch write failed: {}", "direct account batch WAL flush failed: {}".
runtime::Task<Status> write_state_batch_durably(storage::WriteBatch batch, std::shared_ptr<storage::Store> db,
                                                const storage::DbWriterSender* writer);

// Outcome of the transaction-index write.
struct TxIndexWrite {
  enum class Kind { written, family_missing, write_failed };
  Kind kind = Kind::written;
  std::string error;       // the database's text when the write failed
  std::size_t written = 0; // transactions put into confirmed_transactions
};

// The transaction-index batch of `block`, which also deletes the block's transactions from
// unconfirmed_transactions whenever that family exists; none when a needed family is missing
// (confirmed_transactions and transaction_index, and unconfirmed_transactions when
// `require_unconfirmed`). A transaction that cannot be encoded is left out entirely.
std::optional<storage::WriteBatch> build_transaction_index_batch(const storage::Store& db,
                                                                 const blockchain::Block& block,
                                                                 bool require_unconfirmed, std::size_t* written = nullptr);
// Builds and writes it with default write options. Blocking.
TxIndexWrite write_transaction_index(storage::Store& db, const blockchain::Block& block, bool require_unconfirmed);

// Deletes the transactions of `block` from unconfirmed_transactions (nothing when that family is
// missing). For finalized blocks whose indexes another path already wrote. Blocking.
Status delete_unconfirmed_transactions(storage::Store& db, const blockchain::Block& block);

// Deletes finalized_hashes[be8(slot)]. Errors: "Missing CF 'finalized_hashes'", "DB delete error
// (delete_finalized_hash_for_slot_db): {}". Blocking.
Status delete_finalized_hash_for_slot_db(const storage::Database& db, std::uint64_t slot);

}  // namespace velta::commit_pipeline
