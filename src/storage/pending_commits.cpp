#include "storage/pending_commits.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "blockchain/block_compact.hpp"
#include "storage/account_commit_gate.hpp"
#include "storage/block_lookup.hpp"
#include "storage/confirmed_tx.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;
using blockchain::BlockchainError;
using blockchain::BlockchainErrorKind;
using transaction::TransactionType;

constexpr std::string_view kChainLogTarget = "velta_blockchain";

struct Quarantine {
  std::mutex mutex;
  bool active = false;
  std::string reason;
};

Quarantine& quarantine_state() {
  static Quarantine q;
  return q;
}

BlockchainError db_error(std::string text) { return BlockchainError(BlockchainErrorKind::Database, std::move(text)); }

Status quarantined_error() { return Err(fmt::format("Database quarantined: {}", database_quarantine_reason())); }

}  // namespace

void quarantine_database(std::string_view reason) {
  {
    auto& q = quarantine_state();
    std::lock_guard lock(q.mutex);
    if (!q.active) q.reason = std::string(reason);
    q.active = true;
  }
  VLOG_ERROR(kStorageLogTarget, "🚨 DATABASE QUARANTINE ACTIVATED: {}. Node entering read-only safe mode.", reason);
}

bool is_database_quarantined() {
  auto& q = quarantine_state();
  std::lock_guard lock(q.mutex);
  return q.active;
}

std::string database_quarantine_reason() {
  auto& q = quarantine_state();
  std::lock_guard lock(q.mutex);
  return q.reason;
}

void clear_database_quarantine_for_testing() {
  auto& q = quarantine_state();
  std::lock_guard lock(q.mutex);
  q.active = false;
  q.reason.clear();
}

bool block_touches_staking_state(const Block& block) {
  for (const auto& tx : block.transactions) {
    switch (tx.transaction_type) {
      case TransactionType::StakeDelegate:
      case TransactionType::StakeUndelegate:
      case TransactionType::RegisterValidator:
      case TransactionType::ValidatorExit:
      case TransactionType::WithdrawStake:
        return true;
      default:
        break;
    }
  }
  return false;
}

ChainStatus replay_pending_commit(const Block& block, const Database& database) {
  const std::uint64_t index = block.index;
  if (block_touches_staking_state(block)) {
    return Err(BlockchainError(
        BlockchainErrorKind::Validation,
        fmt::format("refusing atomic commit for block {}: staking state is not represented in the canonical batch",
                    index)));
  }
  auto hold = acquire_account_commit_gate();
  if (!hold) {
    return Err(BlockchainError(BlockchainErrorKind::Validation,
                               "canonical ledger commits are disabled until a verified snapshot restore completes"));
  }

  Store& db = database.db();
  const std::string key = pending_commit_key(index);
  ColumnFamily pending_cf = db.cf(PENDING_BLOCK_COMMITS_CF);
  if (!pending_cf) return {};
  auto stored = db.get(pending_cf, key);
  if (!stored || !stored->has_value()) return {};
  auto pending = codec::compact_decode<PendingBlockCommit>(**stored);
  if (!pending) return {};

  if (pending->account_updates.empty()) {
    (void)db.del(pending_cf, key);
    return {};
  }

  ColumnFamily blocks = db.cf(BLOCKS_CF);
  if (!blocks) return Err(db_error("missing BLOCKS_CF"));
  ColumnFamily accounts = db.cf(ACCOUNTS_CF);
  if (!accounts) return Err(db_error("missing ACCOUNTS_CF"));
  if (!db.cf(PENDING_BLOCK_COMMITS_CF)) return Err(db_error("missing PENDING_BLOCK_COMMITS_CF"));

  WriteBatch batch;
  auto block_bytes = blockchain::encode_block_record(block);
  if (!block_bytes) {
    return Err(BlockchainError(BlockchainErrorKind::Serialization,
                               fmt::format("block serialize failed: {}", block_bytes.error().message)));
  }
  const auto block_key = be8(index);
  batch.put(blocks, block_key, *block_bytes);
  stage_block_hash_index(batch, db, block.hash, block_key);
  for (const auto& tx : block.transactions) {
    if (auto st = stage_confirmed_transaction(tx, batch, db); !st) {
      return Err(db_error(fmt::format("tx store failed: {}", st.error())));
    }
  }
  for (const auto& [account_key, data] : pending->account_updates) {
    auto bytes = codec::compact_encode(data);
    if (!bytes) {
      return Err(BlockchainError(BlockchainErrorKind::Serialization,
                                 fmt::format("account serialize failed: {}", bytes.error().message)));
    }
    batch.put(accounts, account_key, *bytes);
  }
  batch.del(pending_cf, key);

  if (auto st = db.write(batch, WriteMode::Durable); !st) {
    return Err(db_error(fmt::format("replay write failed: {}", st.error())));
  }
  if (auto st = db.flush_all(); !st) return Err(db_error(fmt::format("flush failed: {}", st.error())));
  VLOG_INFO(kChainLogTarget, "✅ Replayed pending commit for block {}", index);
  return {};
}

Status recover_pending_commits(const Database& database) {
  VLOG_INFO(kStorageLogTarget, "🔎 Running startup recovery check for pending block commits...");
  Store& db = database.db();
  ColumnFamily pending_cf = db.cf(PENDING_BLOCK_COMMITS_CF);
  if (!pending_cf) {
    VLOG_INFO(kStorageLogTarget, "✅ No pending-block-commits CF found, skipping recovery. Clean startup.");
    return is_database_quarantined() ? quarantined_error() : Status{};
  }

  std::vector<std::pair<std::string, PendingBlockCommit>> records;
  {
    Cursor c = db.cursor(pending_cf);
    for (c.seek_to_first(); c.valid(); c.next()) {
      auto record = codec::compact_decode<PendingBlockCommit>(c.value());
      if (!record) {
        VLOG_WARN(kStorageLogTarget, "⚠️ Found a corrupt entry in the commit log. Skipping.");
        continue;
      }
      records.emplace_back(std::string(c.key_text()), std::move(*record));
    }
  }
  if (records.empty()) {
    VLOG_INFO(kStorageLogTarget, "✅ No pending commits found. Clean startup.");
    return is_database_quarantined() ? quarantined_error() : Status{};
  }

  VLOG_WARN(kStorageLogTarget,
            "⚠️ Found {} pending commit(s) from a previous run. Replaying now to ensure state consistency...",
            records.size());
  std::size_t replayed = 0;
  for (const auto& [key, record] : records) {
    const std::uint64_t index = record.block_index;
    VLOG_INFO(kStorageLogTarget, "Replaying commit for block #{}...", index);

    std::optional<Bytes> bytes;
    if (!record.block_bytes.empty()) {
      bytes = record.block_bytes;
    } else {
      ColumnFamily blocks = db.cf(BLOCKS_CF);
      if (!blocks) {
        VLOG_ERROR(kStorageLogTarget, "BLOCKS_CF missing during crash recovery - database may be corrupted");
        continue;
      }
      if (auto v = db.get(blocks, be8(index)); v && v->has_value()) bytes = std::move(**v);
    }
    if (!bytes) {
      VLOG_ERROR(kStorageLogTarget,
                 "CRITICAL: Found pending commit for block {}, but block bytes are missing. Entering quarantine.",
                 index);
      quarantine_database(fmt::format("Missing block data for pending commit {}", index));
      return quarantined_error();
    }
    auto block = blockchain::decode_block_record(*bytes);
    if (!block) {
      VLOG_ERROR(kStorageLogTarget,
                 "CRITICAL: Found pending commit for block {}, but block bytes are corrupt. Entering quarantine.",
                 index);
      quarantine_database(fmt::format("Corrupt block data for pending commit {}", index));
      return quarantined_error();
    }
    // The entry's key, the record and the block must name the same block: a replay of one
    // block under another's commit would write the wrong accounts.
    const auto key_index = parse_pending_commit_key(key);
    if (!key_index || *key_index != index || block->index != index) {
      VLOG_ERROR(kStorageLogTarget,
                 "CRITICAL: Pending commit {} names block {} but holds block {}. Entering quarantine.", key, index,
                 block->index);
      quarantine_database(fmt::format("Mismatched block index for pending commit {}", key));
      return quarantined_error();
    }

    if (auto st = replay_pending_commit(*block, database); !st) {
      const std::string text = st.error().to_string();
      VLOG_ERROR(kStorageLogTarget, "CRITICAL: Failed to replay commit for block {}: {}. Activating quarantine.",
                 block->index, text);
      quarantine_database(fmt::format("Failed to replay commit for block {}: {}", block->index, text));
      VLOG_WARN(kStorageLogTarget, "Recovery halted after {} successful replays.", replayed);
      return quarantined_error();
    }
    ++replayed;
    VLOG_INFO(kStorageLogTarget, "✅ Successfully replayed commit for block #{}", block->index);
  }
  if (replayed > 0) {
    VLOG_INFO(kStorageLogTarget, "🏁 Startup recovery complete. Replayed {} pending commit(s).", replayed);
  } else {
    VLOG_INFO(kStorageLogTarget, "🏁 Startup recovery complete. No pending commits.");
  }
  return is_database_quarantined() ? quarantined_error() : Status{};
}

}  // namespace velta::storage
