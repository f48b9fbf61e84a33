#include "vornic/engine/proposal_backup.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "blockchain/block_compact.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/stored_block.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::vornic {
namespace {

constexpr auto kBackupProposedWait = std::chrono::milliseconds(500);

using BackupSlots = std::map<std::uint64_t, std::set<std::string>>;

bool backup_chain_holds(const std::string& hash) {
  auto chain = blockchain::global_blockchain_state();
  if (!chain) return false;
  auto guard = chain->try_read();
  return guard && (*guard)->block_index_by_hash().contains(hash);
}

bool backup_known(const BackupSlots& backups, std::uint64_t slot, const std::string& hash) {
  auto it = backups.find(slot);
  return it != backups.end() && it->second.contains(hash);
}

std::optional<blockchain::Block> backup_body(const storage::ProposedBlocksBySlot& proposed, std::uint64_t slot,
                                             const std::string& hash) {
  auto it = proposed.find(slot);
  if (it == proposed.end()) return std::nullopt;
  for (const auto& block : it->second) {
    if (block.hash == hash && !block.is_snapshot_stub) return block;
  }
  return std::nullopt;
}

// The keys of the backups at slots below `below`.
std::vector<std::string> backup_keys_below(const BackupSlots& backups, std::uint64_t below) {
  std::vector<std::string> keys;
  for (auto it = backups.begin(); it != backups.end() && it->first < below; ++it) {
    for (const auto& hash : it->second) keys.push_back(storage::proposal_backup_key(hash));
  }
  return keys;
}

Status backup_write(const storage::Database& db, const std::string& key, const Bytes& body,
                    const std::vector<std::string>& stale) {
  auto& store = db.db();
  auto cf = store.cf(storage::BUFFERED_BLOCKS_CF);
  if (cf == nullptr) return Err(fmt::format("Missing CF '{}'", storage::BUFFERED_BLOCKS_CF));
  storage::WriteBatch batch;
  for (const auto& old : stale) batch.del(cf, old);
  batch.put(cf, key, body);
  return store.write(batch, storage::WriteMode::Durable);
}

Result<bool> backup_stored(const storage::Database& db, const std::string& key) {
  auto& store = db.db();
  auto cf = store.cf(storage::BUFFERED_BLOCKS_CF);
  if (cf == nullptr) return false;
  auto value = store.get(cf, key);
  if (!value) return Err(value.error());
  return value->has_value();
}

struct StoredBackup {
  std::string key;
  std::optional<blockchain::Block> block;  // none: unreadable
};

Result<std::vector<StoredBackup>> backup_scan(const storage::Database& db) {
  std::vector<StoredBackup> found;
  auto& store = db.db();
  auto cf = store.cf(storage::BUFFERED_BLOCKS_CF);
  if (cf == nullptr) return found;
  auto cursor = store.cursor(cf);
  for (cursor.seek(storage::PROPOSAL_BACKUP_PREFIX);
       cursor.valid() && cursor.key_text().starts_with(storage::PROPOSAL_BACKUP_PREFIX); cursor.next()) {
    StoredBackup entry{std::string(cursor.key_text()), std::nullopt};
    auto decoded = blockchain::decode_stored_block(cursor.value());
    if (decoded && storage::proposal_backup_key(decoded->hash) == entry.key) entry.block = std::move(*decoded);
    found.push_back(std::move(entry));
  }
  if (auto st = cursor.status(); !st) return Err(st.error());
  return found;
}

Status backup_delete(const storage::Database& db, const std::vector<std::string>& keys) {
  auto& store = db.db();
  auto cf = store.cf(storage::BUFFERED_BLOCKS_CF);
  if (cf == nullptr || keys.empty()) return {};
  storage::WriteBatch batch;
  for (const auto& key : keys) batch.del(cf, key);
  return store.write(batch, storage::WriteMode::Durable);
}

}  // namespace

runtime::Task<Status> ensure_vote_body_durable(VornicBft& engine, std::uint64_t slot, const std::string& hash) {
  if (!engine.db) co_return Status{};
  {
    auto backups = co_await engine.proposal_backups.read();
    if (backup_known(*backups, slot, hash)) co_return Status{};
  }
  if (backup_chain_holds(hash)) co_return Status{};

  std::optional<blockchain::Block> body;
  if (auto guard = co_await storage::PROPOSED_BLOCKS().try_read_for(kBackupProposedWait)) {
    body = backup_body(**guard, slot, hash);
  }
  if (!body) {
    auto proposals = co_await engine.proposals.read();
    auto it = proposals->find(slot);
    if (it != proposals->end() && it->second.hash == hash && !it->second.is_snapshot_stub) body = it->second;
  }
  auto db = engine.db;
  const std::string key = storage::proposal_backup_key(hash);
  if (!body) {
    auto stored_job = [db, key] { return backup_stored(*db, key); };
    auto stored = co_await runtime::run_blocking(std::move(stored_job));
    if (!stored) co_return Err(stored.error());
    if (!*stored) co_return Err(std::string("block body not found locally"));
    auto backups = co_await engine.proposal_backups.write();
    (*backups)[slot].insert(hash);
    co_return Status{};
  }
  auto encoded = blockchain::encode_block_record(*body);
  if (!encoded) co_return Err(encoded.error().message);

  std::uint64_t finalized = 0;
  {
    auto f = co_await engine.finalized_slot.read();
    finalized = *f;
  }
  // The list stays locked across the write: a pruned key is never written again meanwhile and
  // a failed write loses no entry.
  auto backups = co_await engine.proposal_backups.write();
  const std::uint64_t below = finalized > PROPOSAL_BACKUP_KEEP_SLOTS ? finalized - PROPOSAL_BACKUP_KEEP_SLOTS : 0;
  auto write_job = [db, key, bytes = std::move(*encoded), stale = backup_keys_below(*backups, below)] {
    return backup_write(*db, key, bytes, stale);
  };
  auto written = co_await runtime::run_blocking(std::move(write_job));
  if (!written) co_return Err(written.error());
  backups->erase(backups->begin(), backups->lower_bound(below));
  (*backups)[slot].insert(hash);
  co_return Status{};
}

runtime::Task<Result<RestoredProposalBackups>> restore_proposal_backups(VornicBft& engine,
                                                                       std::uint64_t finalized_slot) {
  RestoredProposalBackups counts;
  if (!engine.db) co_return counts;
  auto db = engine.db;
  auto scan_job = [db] { return backup_scan(*db); };
  auto scanned = co_await runtime::run_blocking(std::move(scan_job));
  if (!scanned) co_return Err(scanned.error());

  std::vector<std::string> doomed;
  std::vector<blockchain::Block> kept;
  for (auto& entry : *scanned) {
    if (!entry.block || entry.block->slot <= finalized_slot || backup_chain_holds(entry.block->hash)) {
      doomed.push_back(std::move(entry.key));
    } else {
      kept.push_back(std::move(*entry.block));
    }
  }
  if (!doomed.empty()) {
    auto delete_job = [db, doomed] { return backup_delete(*db, doomed); };
    auto deleted = co_await runtime::run_blocking(std::move(delete_job));
    if (!deleted) co_return Err(deleted.error());
  }
  counts.removed = doomed.size();
  if (!kept.empty()) {
    auto backups = co_await engine.proposal_backups.write();
    auto proposed = co_await storage::PROPOSED_BLOCKS().write();
    for (auto& block : kept) {
      (*backups)[block.slot].insert(block.hash);
      auto& list = (*proposed)[block.slot];
      const bool held = std::any_of(list.begin(), list.end(), [&](const auto& b) { return b.hash == block.hash; });
      if (!held) list.push_back(std::move(block));
      ++counts.restored;
    }
  }
  co_return counts;
}

}  // namespace velta::vornic
