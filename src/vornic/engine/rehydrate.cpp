#include "vornic/engine/rehydrate.hpp"

#include <algorithm>
#include <optional>

#include "blockchain/stored_block.hpp"
#include "consensus/vote_actor.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"
#include "vornic/engine/proposal_backup.hpp"

namespace velta::vornic {
namespace {

// Steps 3 to 6; an error text ends the restore.
runtime::Task<Status> rehydrate_steps(VornicBft& engine) {
  auto db = engine.db;
  auto votes_job = [db] { return storage::load_finality_votes(*db); };
  auto votes = co_await runtime::run_blocking(std::move(votes_job));
  if (!votes) co_return Err(votes.error());
  {
    auto pool = co_await engine.vote_pool.write();
    pool->clear();
    for (auto& vote : *votes) (*pool)[vote.slot].push_back(std::move(vote));
  }

  auto last_job = [db] { return storage::get_last_finalized_slot(*db); };
  auto last = co_await runtime::run_blocking(std::move(last_job));
  if (!last) co_return Err(last.error());
  std::uint64_t finalized = 0;
  if (*last) {
    const std::uint64_t slot = **last;
    std::size_t pool_size = 0;
    {
      auto pool = co_await engine.vote_pool.read();
      pool_size = pool->size();
    }
    auto hash_job = [db, slot] { return storage::get_finalized_hash(*db, slot); };
    auto hash = co_await runtime::run_blocking(std::move(hash_job));
    if (!hash) co_return Err(hash.error());
    if (*hash && co_await check_finalized_on_canonical_chain(engine, **hash, slot)) {
      {
        auto cursor = co_await engine.finalized_slot.write();
        *cursor = slot;
      }
      {
        auto hashes = co_await engine.finalized_hash_by_slot.write();
        (*hashes)[slot] = **hash;
      }
      finalized = slot;
      VLOG_INFO(kEngineLogTarget, "[BFT REHYDRATE] Restored materialized finalized_slot={} (vote_pool_size={})", slot,
                pool_size);
    } else {
      VLOG_WARN(kEngineLogTarget,
                "[BFT REHYDRATE] NOT restoring finalized_slot={} because its finalized hash is not backed by a local "
                "block body. Resetting persisted cursor to 0; checkpoint restore/sync will republish a materialized "
                "slot.",
                slot);
      auto reset_job = [db] { return storage::put_last_finalized_slot(*db, 0); };
      auto reset = co_await runtime::run_blocking(std::move(reset_job));
      if (!reset) VLOG_WARN(kEngineLogTarget, "[BFT REHYDRATE] Failed to reset stale finalized slot cursor: {}", reset.error());
    }
  }

  // The proposals voted on before the stop: the finalization of a held vote finds its block.
  auto restoring = restore_proposal_backups(engine, finalized);
  if (auto restored = co_await std::move(restoring); restored) {
    if (restored->restored + restored->removed > 0) {
      VLOG_INFO(kEngineLogTarget, "[BFT REHYDRATE] Restored {} proposal backups into PROPOSED_BLOCKS ({} removed)",
                restored->restored, restored->removed);
    }
  } else {
    VLOG_WARN(kEngineLogTarget, "[BFT REHYDRATE] Failed to restore proposal backups: {}", restored.error());
  }

  auto seed_job = [db] { return load_recent_blocks_for_fork_tree(*db, RECENT_BLOCK_SEED_LIMIT); };
  auto entries = co_await runtime::run_blocking(std::move(seed_job));
  if (!entries.empty()) {
    if (auto manager = consensus::get_global_consensus_manager()) {
      auto guard = co_await manager->write();
      guard->rebuild_fork_choice_cache(entries);
      VLOG_INFO(kEngineLogTarget, "[BFT REHYDRATE] Fork tree seeded with {} blocks from DB", entries.size());
    }
  }
  co_return Status{};
}

}  // namespace

std::vector<consensus::ChainLink> load_recent_blocks_for_fork_tree(const storage::Database& db, std::size_t limit) {
  std::vector<consensus::ChainLink> out;
  const auto& store = db.db();
  auto cf = store.cf(storage::BLOCKS_CF);
  if (cf == nullptr) return out;
  auto cursor = store.cursor(cf);
  for (cursor.seek_to_last(); cursor.valid() && out.size() < limit; cursor.prev()) {
    auto block = blockchain::decode_stored_block(cursor.value());
    if (!block) continue;
    out.push_back(consensus::ChainLink{block->hash, block->previous_hash, block->slot});
  }
  std::reverse(out.begin(), out.end());
  VLOG_INFO(kEngineLogTarget, "[DB REHYDRATE] Loaded {} recent blocks for fork-tree rehydration", out.size());
  return out;
}

runtime::Task<void> rehydrate_bft_state(EngineHandle handle) {
  auto guard = co_await handle->read();
  // The engine's fields carry their own locks; the engine lock is held for reading only.
  auto& engine = const_cast<VornicBft&>(*guard);
  Status outcome;
  if (!engine.db) {
    VLOG_DEBUG(kEngineLogTarget, "[BFT REHYDRATE] No DB handle; skipping rehydrate");
  } else {
    outcome = co_await rehydrate_steps(engine);
  }
  if (outcome) {
    VLOG_DEBUG(kEngineLogTarget, "[BFT REHYDRATE] Vote cache restored from storage");
  } else {
    VLOG_WARN(kEngineLogTarget, "[BFT REHYDRATE] Failed to reload persisted votes on startup: {}", outcome.error());
  }
}

}  // namespace velta::vornic
