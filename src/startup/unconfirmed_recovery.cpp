#include "startup/unconfirmed_recovery.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "blockchain/state/tx_dedup_window.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "tx_fabric/submit_handler.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

constexpr const char* kRecoveryTarget = "velta_blockchain";

struct StoredUnconfirmed {
  std::string key;
  std::optional<transaction::Transaction> tx;  // none: undecodable
};

struct UnconfirmedScan {
  std::vector<StoredUnconfirmed> entries;
  std::unordered_set<std::string> in_block;  // keys of entries a stored block holds
};

// Marks the entries whose transaction a stored block holds, walking `blocks` back from its
// newest entry over the de-duplication window (a transaction still valid cannot lie in an
// older block). Signatures are compared first, so only matching transactions are hashed.
Status mark_entries_in_stored_blocks(const storage::Store& store, UnconfirmedScan& scan) {
  storage::ColumnFamily blocks = store.cf(storage::BLOCKS_CF);
  if (blocks == nullptr) return Status{};
  std::unordered_map<std::string, std::vector<const std::string*>> by_signature;
  for (const auto& entry : scan.entries) {
    if (entry.tx && !scan.in_block.contains(entry.key)) by_signature[entry.tx->signature].push_back(&entry.key);
  }
  if (by_signature.empty()) return Status{};
  std::optional<std::uint64_t> newest;
  storage::Cursor cursor = store.cursor(blocks);
  for (cursor.seek_to_last(); cursor.valid(); cursor.prev()) {
    if (cursor.key().size() != 8) continue;
    auto block = storage::decode_block_bytes(cursor.value());
    if (!block) continue;
    if (!newest) newest = block->slot;
    if (block->slot + blockchain::kDedupWindowSlots < *newest) break;
    for (const auto& tx : block->transactions) {
      auto it = by_signature.find(tx.signature);
      if (it == by_signature.end()) continue;
      const std::string key = transaction::canonical_tx_hash(tx);
      for (const std::string* candidate : it->second) {
        if (*candidate == key) scan.in_block.insert(key);
      }
    }
  }
  if (auto st = cursor.status(); !st) return Err(fmt::format("reading blocks failed: {}", st.error()));
  return Status{};
}

Result<UnconfirmedScan> scan_unconfirmed(const storage::Database& db) {
  const storage::Store& store = db.db();
  storage::ColumnFamily unconfirmed = store.cf(storage::UNCONFIRMED_TX_CF);
  if (unconfirmed == nullptr) return Err(std::string("UNCONFIRMED_TX_CF column family missing"));
  UnconfirmedScan scan;
  storage::Cursor cursor = store.cursor(unconfirmed);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    auto decoded = transaction::decode_transaction_record(cursor.value());
    StoredUnconfirmed entry{std::string(cursor.key_text()), std::nullopt};
    if (decoded) entry.tx = std::move(*decoded);
    scan.entries.push_back(std::move(entry));
  }
  if (auto st = cursor.status(); !st) return Err(fmt::format("reading unconfirmed transactions failed: {}", st.error()));
  if (scan.entries.empty()) return scan;

  if (storage::ColumnFamily confirmed = store.cf(storage::CONFIRMED_TX_CF)) {
    for (const auto& entry : scan.entries) {
      auto found = store.get(confirmed, entry.key);
      if (!found) return Err(fmt::format("reading confirmed transactions failed: {}", found.error()));
      if (found->has_value()) scan.in_block.insert(entry.key);
    }
  }
  if (auto st = mark_entries_in_stored_blocks(store, scan); !st) return Err(std::move(st).error());
  return scan;
}

Status remove_unconfirmed(const storage::Database& db, const std::vector<std::string>& keys) {
  if (keys.empty()) return Status{};
  storage::Store& store = db.db();
  storage::ColumnFamily unconfirmed = store.cf(storage::UNCONFIRMED_TX_CF);
  if (unconfirmed == nullptr) return Err(std::string("UNCONFIRMED_TX_CF column family missing"));
  storage::WriteBatch batch;
  for (const auto& key : keys) batch.del(unconfirmed, key);
  return store.write(batch);
}

}  // namespace

runtime::Task<Result<UnconfirmedRecovery>> readmit_unconfirmed_transactions(std::shared_ptr<storage::Database> db,
                                                                            StoredTxReadmission readmit) {
  // Tasks are bound before each await (GCC 12 destroys temporaries in one twice).
  auto scanning = runtime::run_blocking([db] { return scan_unconfirmed(*db); });
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return Err(std::move(scanned).error());
  UnconfirmedRecovery counts;
  std::vector<std::string> removed;
  for (auto& entry : scanned->entries) {
    if (!entry.tx) {
      VLOG_WARN(kRecoveryTarget, "[STARTUP] Stored unconfirmed transaction {} removed: it does not decode", entry.key);
      ++counts.unreadable;
    } else if (scanned->in_block.contains(entry.key)) {
      ++counts.in_block;
    } else {
      const std::string signature = entry.tx->signature;
      auto admission = readmit(std::move(*entry.tx));
      const Status admitted = co_await std::move(admission);
      if (admitted) {
        ++counts.readmitted;
        continue;
      }
      VLOG_WARN(kRecoveryTarget, "[STARTUP] Stored unconfirmed transaction {} (sig={}) refused: {}", entry.key,
                signature, admitted.error());
      ++counts.refused;
    }
    removed.push_back(std::move(entry.key));
  }
  auto clearing = runtime::run_blocking([db, &removed] { return remove_unconfirmed(*db, removed); });
  const Status cleared = co_await std::move(clearing);
  if (!cleared) co_return Err(fmt::format("removing unconfirmed transactions failed: {}", cleared.error()));
  VLOG_INFO(kRecoveryTarget,
            "[STARTUP] Unconfirmed transactions recovered: {} re-admitted, {} removed ({} already in a block, {} "
            "refused, {} unreadable)",
            counts.readmitted, counts.removed(), counts.in_block, counts.refused, counts.unreadable);
  co_return counts;
}

runtime::Task<void> recover_unconfirmed_transactions(std::shared_ptr<storage::Database> db) {
  auto services = std::make_shared<const tx_fabric::SubmitHandlerServices>(tx_fabric::process_submit_handler_services());
  auto recovering = readmit_unconfirmed_transactions(std::move(db), [services](transaction::Transaction tx) {
    return tx_fabric::readmit_stored_transaction(std::move(tx), services);
  });
  auto recovered = co_await std::move(recovering);
  if (!recovered) VLOG_ERROR(kRecoveryTarget, "[STARTUP] Unconfirmed transactions not recovered: {}", recovered.error());
}

}  // namespace velta::startup
