#include "startup/tasks/finalization_receiver.hpp"

#include <algorithm>

#include "runtime/task_group.hpp"
#include "startup/tasks/background_tasks.hpp"
#include "storage/block_by_hash.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/leader_forward.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_status.hpp"
#include "vornic/engine/finalized_slot_advance.hpp"

namespace velta::startup {
namespace {

using vornic::hash_prefix;

// STAND-INS for the catch-up services, which are not built yet.
runtime::Task<void> receiver_slot_catch_up_stand_in(std::uint64_t target_slot) {
  VLOG_DEBUG(kTasksLogTarget, "[FINALIZED] slot catch-up toward {} is not available", target_slot);
  co_return;
}
runtime::Task<Result<std::uint64_t>> receiver_block_sync_stand_in(std::uint64_t, std::uint64_t) {
  co_return Err(std::string("block sync driver is not available"));
}

void fill_receiver_defaults(FinalizationReceiverDeps& deps) {
  if (deps.proposed == nullptr) deps.proposed = &storage::PROPOSED_BLOCKS();
  if (!deps.consensus_manager) deps.consensus_manager = [] { return consensus::get_global_consensus_manager(); };
  if (!deps.fabric) deps.fabric = [] { return tx_fabric::global_tx_fabric(); };
  // Snapshot restore does not exist yet, so no restore is ever in progress.
  if (!deps.restore_in_progress) deps.restore_in_progress = [] { return false; };
  if (!deps.slot_catch_up) deps.slot_catch_up = receiver_slot_catch_up_stand_in;
  if (!deps.block_sync_driver) deps.block_sync_driver = receiver_block_sync_stand_in;
}

void receiver_warn_stale_branch(std::uint64_t slot, const std::string& hash) {
  VLOG_WARN(kTasksLogTarget, "[FINALIZATION RECEIVER] Dropping stale branch event slot={} hash={}", slot,
            hash_prefix(hash, 12));
}

runtime::Task<std::uint64_t> receiver_tip_slot(blockchain::ChainLock& chain) {
  auto guard = co_await chain.read();
  co_return guard->chain.empty() ? 0 : guard->chain.back().slot;
}

// The body among the proposals of the slot; a list holding only other hashes counts as not
// found, so another block's transactions are never marked under this hash.
runtime::Task<std::optional<blockchain::Block>> receiver_find_proposed(storage::ProposedBlocks& proposed,
                                                                       std::uint64_t slot, const std::string& hash) {
  auto guard = co_await proposed.write();
  auto it = guard->find(slot);
  if (it == guard->end() || it->second.empty()) co_return std::nullopt;
  for (const auto& block : it->second) {
    if (block.hash == hash) co_return block;
  }
  std::string present;
  for (const auto& block : it->second) present += (present.empty() ? "" : ", ") + block.hash;
  VLOG_WARN(kTasksLogTarget, "⚠️ [FINALIZED] Block for slot {} found but hash mismatch! Expected {}, got [{}]", slot,
            hash_prefix(hash, 8), present);
  co_return std::nullopt;
}

// A repaired event: a body of the slot after a catch-up, recorded without further hand-off.
runtime::Task<void> receiver_repair_missing_body(FinalizationReceiverDeps& deps, std::uint64_t slot,
                                                 const std::string& hash) {
  auto catch_up = deps.slot_catch_up(slot);
  co_await std::move(catch_up);
  std::optional<blockchain::Block> body;
  {
    auto chain = co_await deps.chain->read();
    for (const auto& block : chain->chain) {
      if (block.slot == slot && block.hash == hash) {
        if (!chain->body_released(block)) body = block;  // else from the store below
        break;
      }
    }
  }
  if (!body && deps.database) {
    auto stored = co_await storage::get_block_by_hash_async(deps.database, hash);
    if (stored && stored->slot == slot && !stored->is_snapshot_stub) body = std::move(stored);
  }
  if (!body) {
    VLOG_WARN(kTasksLogTarget,
              "[FINALIZED-NOTFOUND] Refusing to record finalized hash for slot {} hash {} until the block body is "
              "locally materialized",
              slot, hash_prefix(hash, 8));
    co_return;
  }
  {
    auto proposed = co_await deps.proposed->try_write_for(kReceiverRepairProposedTimeout);
    if (proposed) append_proposed_block(**proposed, slot, *body);
  }
  if (auto manager = deps.consensus_manager()) {
    auto cm = co_await manager->try_write_for(kReceiverManagerLockTimeout);
    if (cm) {
      vornic::cm_record_finalized_hash(**cm, slot, hash);
    } else {
      VLOG_WARN(kTasksLogTarget, "⏳ [FINALIZED-REPAIRED] CM write lock timeout for slot {} — skipping hash update", slot);
    }
  }
}

runtime::Task<void> receiver_close_gap(FinalizationReceiverDeps& deps, const blockchain::Block& block) {
  const std::uint64_t local = co_await receiver_tip_slot(*deps.chain);
  if (local + 1 >= block.slot) co_return;
  VLOG_WARN(kTasksLogTarget,
            "🔀 [SYNC GAP] Detected synchronization gap: Local slot {} vs Finalized slot {} (block.index={}). "
            "Triggering catch-up!",
            local, block.slot, block.index);
  const std::uint64_t current = co_await receiver_tip_slot(*deps.chain);
  if (current >= block.slot) {
    VLOG_INFO(kTasksLogTarget, "✅ [SYNC] Local slot {} >= Target slot {}, no catch-up needed", current, block.slot);
    co_return;
  }
  VLOG_INFO(kTasksLogTarget, "🔄 [SYNC] TRIGGERED: Local slot {} vs Target slot {} (gap: {} slots). Catching up...",
            current, block.slot, block.slot - current);
  if (!deps.peer_manager) {
    VLOG_WARN(kTasksLogTarget, "⚠️ [SYNC] Cannot catch up: PeerManager is missing");
    co_return;
  }
  auto sync = deps.block_sync_driver(current, block.slot);
  auto applied = co_await std::move(sync);
  if (!applied) {
    VLOG_ERROR(kTasksLogTarget, "❌ [SYNC] Slot-based gap sync failed: {}", applied.error());
  } else {
    VLOG_INFO(kTasksLogTarget, "✅ [SYNC] Slot-based gap sync complete! Applied {} blocks", *applied);
  }
}

}  // namespace

bool append_proposed_block(storage::ProposedBlocksBySlot& proposed, std::uint64_t slot, const blockchain::Block& block) {
  auto& list = proposed[slot];
  const bool present =
      std::any_of(list.begin(), list.end(), [&](const blockchain::Block& b) { return b.hash == block.hash; });
  if (!present) list.push_back(block);
  return !present;
}

runtime::Task<void> handle_finalization_event(FinalizationReceiverDeps& deps, std::uint64_t slot,
                                              const std::string& block_hash) {
  fill_receiver_defaults(deps);
  if (deps.restore_in_progress()) {
    receiver_warn_stale_branch(slot, block_hash);
    co_return;
  }
  std::optional<std::string> recorded;
  {
    auto engine = co_await deps.engine->read();
    recorded = co_await vornic::bft_finalized_hash(const_cast<vornic::VornicBft&>(*engine), slot);
  }
  if (!recorded || *recorded != block_hash) {
    receiver_warn_stale_branch(slot, block_hash);
    co_return;
  }
  VLOG_INFO(kTasksLogTarget, "🏁 [FINALIZED] slot {} hash {}", slot, hash_prefix(block_hash, 8));
  if (block_hash.empty()) {
    VLOG_INFO(kTasksLogTarget, "🔔 [FINALIZATION RECEIVER] Skipping empty block_hash for slot {}", slot);
    co_return;
  }

  std::optional<blockchain::Block> found = co_await receiver_find_proposed(*deps.proposed, slot, block_hash);
  if (!found) {
    bool released = false;
    {
      auto chain = co_await deps.chain->read();
      for (const auto& block : chain->chain) {
        if (block.hash == block_hash) {
          found = block;
          released = chain->body_released(block);
          break;
        }
      }
    }
    if (released) {
      // The window released its transactions: the stored block, else none.
      found.reset();
      if (deps.database) {
        auto stored = co_await storage::get_block_by_hash_async(deps.database, block_hash);
        if (stored && stored->slot == slot && !stored->is_snapshot_stub) found = std::move(stored);
      }
    }
    if (found) {
      VLOG_INFO(kTasksLogTarget,
                "✅ [FINALIZED] Recovered block for slot {} from blockchain storage (race condition handled safely)",
                slot);
    } else {
      VLOG_WARN(kTasksLogTarget,
                "⚠️ [FINALIZED] Block for slot {} hash {} NOT FOUND in PROPOSED_BLOCKS - attempting sync!", slot,
                hash_prefix(block_hash, 8));
      co_await receiver_repair_missing_body(deps, slot, block_hash);
      co_return;
    }
  }
  const blockchain::Block& block = *found;
  VLOG_DEBUG(kTasksLogTarget, "🔷 [CRITICAL FIX] Processing finalized block #{} for slot {} with {} transactions",
            block.index, slot, block.transactions.size());
  co_await receiver_close_gap(deps, block);

  {
    auto proposed = co_await deps.proposed->write();
    append_proposed_block(*proposed, slot, block);
  }
  if (auto manager = deps.consensus_manager()) {
    auto cm = co_await manager->try_write_for(kReceiverManagerLockTimeout);
    if (cm) {
      vornic::cm_record_finalized_hash(**cm, slot, block_hash);
      if ((*cm)->finalized_slot < slot) (*cm)->finalized_slot = slot;
    } else {
      VLOG_WARN(kTasksLogTarget, "⏳ [FINALIZED] CM write lock timeout for slot {} — skipping CM update", slot);
    }
  }
  VLOG_DEBUG(kTasksLogTarget, "✅ [FINALIZED] Block #{} (slot {}) queued for commit pipeline ({} txns)", block.index,
            slot, block.transactions.size());

  if (auto fabric = deps.fabric()) {
    std::vector<std::string> hashes;
    hashes.reserve(block.transactions.size());
    for (const auto& tx : block.transactions) hashes.push_back(transaction::canonical_tx_hash(tx));
    tx_fabric::fabric_receipt_notice(*fabric, hashes, "finalized");
    VLOG_TRACE(kTasksLogTarget, "[TX_FABRIC] Marked {} TXs as Finalized for slot {}", block.transactions.size(), slot);
  }
  if (auto forward = tx_fabric::leader_forward_engine()) {
    for (const auto& tx : block.transactions) {
      auto hash = util::hex_decode(transaction::canonical_tx_hash(tx));
      if (!hash || hash->size() != 32) continue;
      Hash32 key{};
      std::copy(hash->begin(), hash->end(), key.begin());
      forward->record_forward_finalized(key);
    }
  }
}

runtime::Task<void> finalization_receiver(std::shared_ptr<runtime::Channel<vornic::FinalizationEvent>> events,
                                          FinalizationReceiverDeps deps) {
  VLOG_INFO(kTasksLogTarget, "🔔 [FINALIZATION RECEIVER] Started - waiting for forwarded finalization events");
  for (;;) {
    auto next = co_await events->recv();
    if (!next) break;
    const auto [slot, hash] = std::move(*next);
    co_await handle_finalization_event(deps, slot, hash);
  }
  VLOG_INFO(kTasksLogTarget, "🔔 Finalization receiver task exiting (sender closed)");
}

void spawn_finalization_receiver(runtime::TaskGroup& tasks,
                                 std::shared_ptr<runtime::Channel<vornic::FinalizationEvent>> events,
                                 FinalizationReceiverDeps deps) {
  if (!tasks.try_spawn(finalization_receiver(std::move(events), std::move(deps)))) {
    VLOG_ERROR(kTasksLogTarget, "Finalization receiver task could not be started");
  }
}

}  // namespace velta::startup
