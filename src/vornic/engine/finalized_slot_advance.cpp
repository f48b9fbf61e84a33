#include "vornic/engine/finalized_slot_advance.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/state/finalized_hashes.hpp"
#include "consensus/vote_actor.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/chain_tip_snapshot.hpp"
#include "vornic/engine/finality_recovery.hpp"
#include "vornic/engine/tower_persistence.hpp"

namespace velta::vornic {
namespace {

const std::string kAdvanceZeroHash(64, '0');

bool advance_is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

const blockchain::Block* advance_find_in_copy(const std::deque<blockchain::Block>& blocks, std::uint64_t slot,
                                              const std::string& hash, bool stubs_allowed) {
  for (const auto& b : blocks) {
    if (b.slot == slot && b.hash == hash && (stubs_allowed || !b.is_snapshot_stub)) return &b;
  }
  return nullptr;
}

}  // namespace

runtime::Task<Status> persist_finality_atomic(std::shared_ptr<const storage::Database> db, std::uint64_t slot,
                                              std::string hash) {
  return storage::run_db_blocking(std::move(db), slot, std::move(hash));
}

runtime::Task<void> set_finalized_slot(VornicBft& engine, std::uint64_t slot) {
  std::optional<std::string> hash;
  {
    auto hashes = co_await engine.finalized_hash_by_slot.read();
    if (auto it = hashes->find(slot); it != hashes->end()) hash = it->second;
  }
  if (!hash) {
    VLOG_WARN(kEngineLogTarget, "[BFT] Refusing to set finalized_slot={} without a recorded finalized hash", slot);
    co_return;
  }
  if (!co_await check_finalized_on_canonical_chain(engine, *hash, slot)) {
    VLOG_WARN(kEngineLogTarget,
              "[BFT] Refusing to set finalized_slot={} hash={} because the block body is not local/materialized yet",
              slot, hash_prefix(*hash, 8));
    co_return;
  }
  {
    auto commit = co_await engine.finality_commit_lock.write();
    auto cursor = co_await engine.finalized_slot.write();
    if (*cursor >= slot) co_return;
    if (engine.db) {
      std::shared_ptr<const storage::Database> durable = engine.db;
      std::string durable_hash = *hash;
      auto st = co_await persist_finality_atomic(std::move(durable), slot, std::move(durable_hash));
      if (!st) {
        VLOG_ERROR(kEngineLogTarget,
                   "[FINALITY DURABILITY] Refusing set_finalized_slot({}) because atomic persistence failed: {}", slot,
                   st.error());
        co_return;
      }
    }
    *cursor = slot;
    raise_global_finalized_slot(slot);
    VLOG_DEBUG(kEngineLogTarget, "[BFT] Updated finalized slot to {}", slot);
    // The cursor guard is released before the commit guard (reverse order of declaration).
  }
  co_await sync_tower_root(engine);
}

void cm_record_finalized_hash(consensus::ConsensusManager& manager, std::uint64_t slot, const std::string& hash) {
  manager.finalized_hashes[slot] = hash;
}

bool checkpoint_on_local_parent_path(const std::deque<blockchain::Block>& blocks, std::uint64_t slot,
                                     const std::string& hash) {
  if (blocks.empty() || hash.empty()) return false;
  std::unordered_map<std::string_view, const blockchain::Block*> by_hash;
  by_hash.reserve(blocks.size());
  for (const auto& b : blocks) by_hash[b.hash] = &b;
  const blockchain::Block* at = &blocks.back();
  for (std::size_t steps = 0; steps < blocks.size(); ++steps) {
    if (at->slot == slot && at->hash == hash) return true;
    if (at->index == 0 || at->previous_hash.empty() || at->previous_hash == kAdvanceZeroHash) return false;
    auto it = by_hash.find(at->previous_hash);
    if (it == by_hash.end()) return false;
    at = it->second;
  }
  return false;
}

std::unordered_set<std::string> canonical_hash_set(const std::deque<blockchain::Block>& blocks, std::uint64_t bound) {
  std::unordered_set<std::string> out;
  if (blocks.empty()) return out;
  std::unordered_map<std::string_view, const blockchain::Block*> by_hash;
  by_hash.reserve(blocks.size());
  for (const auto& b : blocks) by_hash[b.hash] = &b;
  const blockchain::Block* at = &blocks.back();
  for (std::size_t steps = 0; at != nullptr && steps < blocks.size(); ++steps) {
    if (blockchain::is_materialized(*at)) out.insert(at->hash);
    if (at->slot <= bound) break;
    auto it = by_hash.find(at->previous_hash);
    at = it == by_hash.end() ? nullptr : it->second;
  }
  return out;
}

runtime::Task<Result<RecoveryCheckpoint>> publish_finalized_checkpoint(std::string hash,
                                                                       std::shared_ptr<blockchain::ChainLock> chain,
                                                                       std::shared_ptr<storage::Database> db,
                                                                       std::string source, std::uint64_t slot,
                                                                       bool metadata_only) {
  if (slot == 0) co_return Err("checkpoint slot must be greater than 0");
  if (advance_is_blank(hash)) co_return Err("checkpoint hash is empty");
  if (auto decoded = util::hex_decode(hash); !decoded || decoded->size() != 32) {
    co_return Err(fmt::format("checkpoint hash is not a 32-byte hex digest: {}", hash));
  }
  const bool forced = source == kSnapshotRestoreSource;

  std::deque<blockchain::Block> copy;
  {
    auto guard = co_await chain->read();
    copy = guard->chain;
  }

  std::optional<blockchain::Block> record;
  if (const auto* local = advance_find_in_copy(copy, slot, hash, false)) record = *local;
  std::optional<blockchain::Block> stored;
  if (!record && db) {
    auto lookup_job = [db, hash] { return storage::get_block_by_hash(*db, hash); };
    stored = co_await runtime::run_blocking(std::move(lookup_job));
    if (stored && stored->slot == slot && !stored->is_snapshot_stub) record = stored;
  }
  if (!record && metadata_only) {
    if (const auto* local = advance_find_in_copy(copy, slot, hash, true)) {
      record = *local;
    } else if (stored && stored->slot == slot) {
      record = stored;
    }
  }
  if (!record) {
    co_return Err(fmt::format("checkpoint slot/hash is not backed by {} (slot={}, hash={})",
                              metadata_only ? "a local block body or restored snapshot metadata"
                                            : "a local non-stub block body",
                              slot, hash));
  }
  const bool on_path = record->is_snapshot_stub ? checkpoint_on_local_parent_path(copy, slot, hash)
                                                : canonical_hash_set(copy, slot).contains(hash);
  if (!on_path) {
    co_return Err(
        fmt::format("checkpoint slot/hash is not on the local canonical parent-linked path (slot={}, hash={})", slot, hash));
  }
  for (const auto& b : copy) {
    if (b.slot == slot && b.hash != hash && !b.is_snapshot_stub) {
      co_return Err(fmt::format("local chain has a different non-stub block at checkpoint slot {} (local={}, requested={})",
                                slot, b.hash, hash));
    }
  }

  auto update_global = [forced](std::uint64_t s) {
    if (forced) {
      store_global_finalized_slot(s);
    } else {
      raise_global_finalized_slot(s);
    }
  };
  if (auto handle = global_bft_engine()) {
    bool published = false;
    {
      auto guard = co_await handle->read();
      // The engine's fields carry their own locks; the engine lock is held for reading only.
      auto& engine = const_cast<VornicBft&>(*guard);
      if (forced || (record->is_snapshot_stub && metadata_only)) {
        published = co_await recover_bft_from_metadata(engine, hash, source, slot);
      } else if (co_await advance_bft_finalized_slot(engine, slot, hash, false)) {
        published = true;
        co_await set_finalized_slot(engine, slot);
      }
      if (published) update_global(slot);
    }
    if (!published) {
      co_return Err(fmt::format("BFT refused to publish checkpoint slot={} hash={} until canonical materialization is visible",
                                slot, hash_prefix(hash, 12)));
    }
  }

  RecoveryCheckpoint result;
  {
    auto guard = co_await chain->write();
    if (forced) {
      guard->finalized_slot = slot;
      guard->finalized_hashes.erase(guard->finalized_hashes.upper_bound(slot), guard->finalized_hashes.end());
    } else {
      guard->finalized_slot = std::max(guard->finalized_slot, slot);
    }
    guard->current_slot = std::max(guard->current_slot, slot);
    blockchain::prune_finalized_hashes(guard, slot, hash);
    update_global(slot);
    blockchain::refresh_cached_chain_tip(guard);
    publish_chain_tip_snapshot(guard);
    result = RecoveryCheckpoint{slot, hash, record->index, source};
  }

  if (db) {
    std::shared_ptr<const storage::Database> durable = db;
    std::string durable_hash = hash;
    if (auto st = co_await persist_finality_atomic(std::move(durable), slot, std::move(durable_hash)); !st) {
      co_return Err(fmt::format("failed to persist finalized checkpoint: {}", st.error()));
    }
  }
  if (auto st = write_finalized_checkpoint_cache(result); !st) {
    co_return Err(fmt::format("failed to update finalized checkpoint cache: {}", st.error()));
  }
  if (auto manager = consensus::get_global_consensus_manager()) {
    auto guard = co_await manager->try_write_for(CHECKPOINT_CM_LOCK_TIMEOUT_SECS);
    if (!guard) co_return Err(fmt::format("ConsensusManager lock timeout while publishing checkpoint slot {}", slot));
    if (forced) {
      (*guard)->verified_snapshot_force_reset_finality(slot, hash);
    } else {
      cm_record_finalized_hash(**guard, slot, hash);
      (*guard)->finalized_slot = std::max((*guard)->finalized_slot, slot);
    }
  }
  VLOG_INFO(kEngineLogTarget, "[RECOVERY-CHECKPOINT] Published finalized checkpoint slot={} hash={} source={} metadata_only={}",
            slot, hash_prefix(hash, 12), source, metadata_only);
  co_return result;
}

}  // namespace velta::vornic
