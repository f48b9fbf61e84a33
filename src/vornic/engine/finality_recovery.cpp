#include "vornic/engine/finality_recovery.hpp"

#include <memory>

#include "blockchain/state/chain_state.hpp"
#include "consensus/vote_actor.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "util/log.hpp"
#include "vornic/engine/finality_advance.hpp"
#include "util/recovery_mode.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "vornic/engine/checkpoint_cache.hpp"
#include "vornic/engine/tower_persistence.hpp"

namespace velta::vornic {
namespace {

template <class Map>
void recovery_erase_above(Map& map, std::uint64_t slot) {
  map.erase(map.upper_bound(slot), map.end());
}

runtime::Task<bool> recovery_advance(VornicBft& engine, const std::string& hash, const std::string& source,
                                     std::uint64_t slot) {
  auto record = record_finality_in_memory(engine, slot, hash);
  const std::optional<std::uint64_t> raised_from = co_await std::move(record);
  if (raised_from) {
    VLOG_WARN(kEngineLogTarget, "[BFT RECOVERY] Advancing finalized_slot {} -> {} from restored metadata source={}",
              *raised_from, slot, source);
  }
  raise_global_finalized_slot(slot);
  consensus::consensus_registry().deliver_update_finalized_slot_and_hash(hash, slot);
  co_return true;
}

runtime::Task<bool> recovery_replace(VornicBft& engine, const std::string& hash, std::uint64_t slot) {
  if (auto st = co_await reset_to_checkpoint(engine, hash, slot); !st) {
    VLOG_ERROR(kEngineLogTarget, "[BFT SNAPSHOT REPLACE] Refusing partial finality reset at slot {}: tower reset failed: {}",
               slot, st.error());
    co_return false;
  }
  {
    auto pool = co_await engine.vote_pool.write();
    pool->clear();
  }
  {
    auto proposals = co_await engine.proposals.write();
    proposals->clear();
  }
  {
    auto hashes = co_await engine.finalized_hash_by_slot.write();
    recovery_erase_above(*hashes, slot);
    (*hashes)[slot] = hash;
  }
  {
    auto deferred = co_await engine.deferred_finalized_slots.write();
    deferred->clear();
  }
  {
    auto cursor = co_await engine.finalized_slot.write();
    VLOG_WARN(kEngineLogTarget, "[BFT SNAPSHOT REPLACE] Replacing finalized_slot {} -> {} and truncating newer metadata",
              *cursor, slot);
    *cursor = slot;
  }
  store_global_finalized_slot(slot);
  consensus::consensus_registry().deliver_verified_snapshot_force_reset_finality(hash, slot);
  co_return true;
}

}  // namespace

MetadataPath classify_metadata_source(std::string_view source, bool recovery_mode) {
  if (source == kSnapshotRestoreSource) return MetadataPath::Replace;
  if (source.starts_with(kStartupCacheRestorePrefix) || recovery_mode) return MetadataPath::Advance;
  return MetadataPath::Refuse;
}

runtime::Task<bool> recover_bft_from_metadata(VornicBft& engine, const std::string& hash, const std::string& source,
                                              std::uint64_t slot) {
  if (slot == 0 || hash.empty()) co_return false;
  switch (classify_metadata_source(source, util::recovery_mode_active())) {
    case MetadataPath::Replace:
      co_return co_await recovery_replace(engine, hash, slot);
    case MetadataPath::Advance:
      co_return co_await recovery_advance(engine, hash, source, slot);
    case MetadataPath::Refuse:
      break;
  }
  VLOG_WARN(kEngineLogTarget, "[BFT RECOVERY] Refusing metadata checkpoint slot={} source={} because recovery mode is off",
            slot, source);
  co_return false;
}

runtime::Task<bool> reconcile_finalized_cursor(VornicBft& engine, const std::string& hash, std::uint64_t slot) {
  if (slot == 0 || hash.empty()) co_return false;
  if (!co_await check_finalized_on_canonical_chain(engine, hash, slot)) co_return false;
  std::uint64_t cursor_slot = 0;
  {
    auto cursor = co_await engine.finalized_slot.read();
    cursor_slot = *cursor;
  }
  if (cursor_slot <= slot) co_return false;
  std::optional<std::string> cursor_hash;
  {
    auto hashes = co_await engine.finalized_hash_by_slot.read();
    if (auto it = hashes->find(cursor_slot); it != hashes->end()) cursor_hash = it->second;
  }
  if (cursor_hash && co_await check_finalized_on_canonical_chain(engine, *cursor_hash, cursor_slot)) {
    VLOG_WARN(kEngineLogTarget, "[FINALITY RECONCILE] Refusing to lower canonical finalized checkpoint {}:{} to {}:{}",
              cursor_slot, hash_prefix(*cursor_hash, 8), slot, hash_prefix(hash, 8));
    co_return false;
  }
  {
    auto hashes = co_await engine.finalized_hash_by_slot.write();
    recovery_erase_above(*hashes, slot);
    (*hashes)[slot] = hash;
  }
  {
    auto deferred = co_await engine.deferred_finalized_slots.write();
    deferred->erase(deferred->begin(), deferred->upper_bound(slot));
  }
  {
    auto cursor = co_await engine.finalized_slot.write();
    VLOG_WARN(kEngineLogTarget,
              "[FINALITY RECONCILE] Replacing orphaned finalized cursor {} with quorum-backed canonical checkpoint {}:{}",
              *cursor, slot, hash_prefix(hash, 8));
    *cursor = slot;
  }
  consensus::consensus_registry().deliver_update_finalized_slot_and_hash(hash, slot);
  raise_global_finalized_slot(slot);
  if (engine.db) {
    auto db = engine.db;
    auto put_job = [db, slot] { return storage::put_last_finalized_slot(*db, slot); };
    auto st = co_await runtime::run_blocking(std::move(put_job));
    if (!st) {
      VLOG_WARN(kEngineLogTarget, "[FINALITY RECONCILE] Failed to persist reconciled finalized slot {}: {}", slot,
                st.error());
    }
  }
  std::uint64_t height = 0;
  if (auto state = blockchain::global_blockchain_state()) {
    if (auto chain = state->try_read()) height = blockchain::latest_block_index(**chain);
  }
  if (auto st = write_finalized_checkpoint_cache(RecoveryCheckpoint{slot, hash, height, std::string(kOrphanReconcileSource)});
      !st) {
    VLOG_WARN(kEngineLogTarget, "[FINALITY RECONCILE] Failed to persist reconciled checkpoint {}: {}", slot, st.error());
  }
  co_return true;
}

}  // namespace velta::vornic
