#include "blockchain/store/chain_undo.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "blockchain/block_predicates.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/recent_blockhash.hpp"
#include "blockchain/state/block_undo.hpp"
#include "blockchain/state/state_flags.hpp"
#include "blockchain/store/store_helpers.hpp"
#include "storage/block_by_hash.hpp"
#include "storage/chain_stand_ins.hpp"
#include "storage/keys.hpp"
#include "storage/pending_commits.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ingress.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

constexpr std::uint64_t kUndoSlotsPerEpoch = 172'800;

using transaction::TransactionType;

const Block* undo_window_block(const Blockchain& chain, std::uint64_t index) {
  for (const auto& block : chain.chain) {
    if (block.index == index) return &block;
  }
  return nullptr;
}

runtime::Task<Result<Block>> undo_read_ledger(const UndoStores& stores, std::uint64_t index) {
  if (!stores.ledger) co_return Err(fmt::format("Block {} not found", index));
  auto read = co_await stores.ledger->get_ledger_block(index);
  if (!read) co_return Err(read.error().to_string());
  co_return std::move(*read);
}

Status undo_delete_ledger_block(const UndoStores& stores, std::uint64_t index) {
  if (stores.delete_ledger_block) return stores.delete_ledger_block(index);
  if (!stores.ledger) return Status{};
  auto family = stores.ledger->db->cf(storage::BLOCKS_CF);
  if (family == nullptr) return Err(fmt::format("Column family '{}' not found", storage::BLOCKS_CF));
  auto key = storage::be8(index);
  return stores.ledger->db->del(family, key);
}

Status undo_write_main_batch(const UndoStores& stores, storage::WriteBatch& batch) {
  if (stores.write_main_batch) return stores.write_main_batch(batch);
  if (!stores.database) return Err(std::string("main database not open"));
  return stores.database->db().write(batch);
}

void undo_requeue(const UndoStores& stores, std::vector<transaction::Transaction> txs) {
  if (stores.requeue) {
    stores.requeue(std::move(txs));
    return;
  }
  if (!tx_fabric::ingress_handle()) return;
  auto fabric = tx_fabric::global_tx_fabric();
  if (fabric) tx_fabric::shard_fabric_enqueue(*fabric, std::move(txs), storage::current_slot());
}

// The largest finalized slot at or below the cursor whose block is held as a full block.
runtime::Task<std::uint64_t> materialized_finalized_slot(const Blockchain& chain, const UndoStores& stores) {
  for (auto it = chain.finalized_hashes.rbegin(); it != chain.finalized_hashes.rend(); ++it) {
    if (it->first > chain.finalized_slot) continue;
    const std::string& hash = it->second;
    bool in_window = false;
    for (const auto& block : chain.chain) {
      if (block.hash == hash && !block.is_snapshot_stub) {
        in_window = true;
        break;
      }
    }
    if (in_window) co_return it->first;
    if (!stores.database) continue;
    auto lookup = storage::get_block_by_hash_async(stores.database, hash);
    auto stored = co_await std::move(lookup);
    if (stored && !stored->is_snapshot_stub) co_return it->first;
  }
  co_return 0;
}

void rebuild_slot_positions(Blockchain& chain) {
  chain.slot_positions.clear();
  for (std::size_t i = 0; i < chain.chain.size(); ++i) chain.slot_positions[chain.chain[i].slot] = i;
}

void adopt_ledger_tip(Blockchain& chain, Block block, std::string_view source) {
  chain.latest_block_hash = block.hash;
  chain.current_slot = materialize_ledger_slot(block.slot, source);
  chain.highest_index = block.index;
  chain.index_block_hash(block.hash, block.index);
  chain.chain.push_back(std::move(block));
  rebuild_slot_positions(chain);
}

// The stored form of the new tip: the window's copy unless its transactions were released.
runtime::Task<std::optional<Block>> stored_tip_block(const Blockchain& chain, const UndoStores& stores) {
  const Block& tip = chain.chain.back();
  if (!chain.body_released(tip)) co_return tip;
  if (stores.database) {
    auto lookup = storage::get_block_by_hash_async(stores.database, tip.hash);
    auto stored = co_await std::move(lookup);
    if (stored) co_return stored;
  }
  auto read = co_await undo_read_ledger(stores, tip.index);
  if (read && read->hash == tip.hash) co_return std::move(*read);
  co_return std::nullopt;
}

// Moves the stored latest-block pointers back to `tip` (the write actor's RollbackTip).
runtime::Task<void> roll_back_stored_tip(const UndoStores& stores, Block tip) {
  auto [ack, receiver] = storage::make_write_ack();
  const std::uint64_t index = tip.index;
  storage::DbWriterCommand command = storage::RollbackTip{std::move(tip), storage::WriteBatch(), std::move(ack)};
  std::optional<storage::DbWriterSender> writer = stores.writer;
  if (!writer) {
    if (const auto* global = storage::DB_WRITER.get()) writer = *global;
  }
  storage::AckOutcome outcome;
  if (writer && writer->valid()) {
    auto sent = co_await writer->send_async(command);
    if (!sent) {
      VLOG_WARN(kChainLogTarget, "[ROLLBACK] Could not queue the stored tip rollback to block {}: writer closed", index);
      co_return;
    }
    outcome = co_await receiver.wait_async();
  } else if (stores.database) {
    std::vector<storage::DbWriterCommand> group;
    group.push_back(std::move(command));
    storage::process_command_group(*stores.database, group);
    outcome = co_await receiver.wait_async();
  } else {
    co_return;
  }
  if (!outcome.ok()) {
    VLOG_WARN(kChainLogTarget, "[ROLLBACK] Stored tip not moved back to block {}: {}", index, outcome.error);
  }
}

}  // namespace

bool block_has_staking_transactions(const Block& block) { return storage::block_touches_staking_state(block); }

runtime::Task<Result<std::uint64_t>> undo_blocks(ChainWriteGuard& chain, UndoStores stores, std::uint64_t target_index,
                                                 bool allow_deep_reorg) {
  Blockchain& bc = *chain;
  // 1. Tip and target.
  const std::uint64_t tip_index = bc.chain.empty() ? bc.highest_index : bc.chain.back().index;
  if (target_index >= tip_index) co_return std::uint64_t{0};
  std::uint64_t target_slot = 0;
  if (target_index != 0) {
    if (const Block* in_window = undo_window_block(bc, target_index)) {
      target_slot = in_window->slot;
    } else {
      auto read = co_await undo_read_ledger(stores, target_index);
      target_slot = read ? read->slot : target_index;
    }
  }
  const std::uint64_t tip_slot = bc.chain.empty() ? bc.current_slot : bc.chain.back().slot;

  // 2-3. Finality gate.
  auto materialized_task = materialized_finalized_slot(bc, stores);
  const std::uint64_t materialized = co_await std::move(materialized_task);
  if (materialized < bc.finalized_slot && target_slot < bc.finalized_slot) {
    VLOG_WARN(kChainLogTarget,
              "[ROLLBACK FINALITY CLAMP] finalized_slot cursor {} is ahead of materialized finalized slot {}. Using "
              "materialized protection for rollback to slot {} without lowering the finalized cursor.",
              bc.finalized_slot, materialized, target_slot);
  }
  if (materialized != 0 && target_slot < materialized) {
    if (tip_slot < materialized) {
      const bool lease = stores.sync_lease_live && stores.sync_lease_live();
      if (lease) {
        VLOG_WARN(kChainLogTarget,
                  "[ROLLBACK SUPPRESSED] current_tip_slot={} < finalized_slot={}, but sync is in progress. Refusing "
                  "rollback to index={} (slot={}) to protect chain building.",
                  tip_slot, materialized, target_index, target_slot);
      } else {
        VLOG_WARN(kChainLogTarget,
                  "[ROLLBACK BLOCKED] current_tip_slot={} < materialized_finalized_slot={}. Refusing rollback to index "
                  "{} (slot {}); forward snapshot repair required.",
                  tip_slot, materialized, target_index, target_slot);
      }
    } else {
      VLOG_WARN(kChainLogTarget,
                "ROLLBACK BLOCKED: target_slot={} (target_index={}) is below materialized_finalized_slot={} - refusing "
                "destructive rollback",
                target_slot, target_index, materialized);
    }
    co_return std::uint64_t{0};
  }

  // 4. Depth gates.
  const std::size_t ring_len = bc.chain.size();
  const std::uint64_t actual_height = bc.highest_index;
  const std::uint64_t effective = bc.chain.empty() ? actual_height : std::max(actual_height, bc.chain.back().index);
  if (effective == 0 || effective <= target_index) co_return std::uint64_t{0};
  const std::uint64_t count = effective - target_index;
  const std::uint64_t cap = allow_deep_reorg ? kRollbackDeepCap : kRollbackNormalCap;
  if (effective >= kRollbackSmallChainBound) {
    if (target_index == 0) {
      VLOG_WARN(kChainLogTarget,
                "[GENESIS WIPE BLOCKED] Refusing genesis wipe for established chain (h={}). Would destroy {} blocks. "
                "Use snapshot sync instead.",
                effective, effective);
      co_return std::uint64_t{0};
    }
    if (count > cap) {
      VLOG_WARN(kChainLogTarget,
                "[ROLLBACK CAPPED] Refusing rollback of {} blocks (max={}, deep_reorg={}). Chain height={}, "
                "target_index={}. Skipping destructive reorg.",
                count, cap, allow_deep_reorg, effective, target_index);
      co_return std::uint64_t{0};
    }
    if (allow_deep_reorg && count > kRollbackNormalCap) {
      VLOG_WARN(kChainLogTarget,
                "[DEEP REORG ROLLBACK] Permitting rollback of {} blocks (exceeds normal cap {}) under allow_deep_reorg "
                "policy. Chain height={}, target_index={}.",
                count, kRollbackNormalCap, effective, target_index);
    }
  }

  // 5. Staking preflight.
  const std::uint64_t activation = staking_atomic_activation_slot();
  std::uint64_t parent_slot = target_slot;
  for (std::uint64_t i = target_index + 1; i <= effective; ++i) {
    std::optional<Block> loaded;
    const Block* block = undo_window_block(bc, i);
    std::string refusal;
    if (block == nullptr) {
      auto read = co_await undo_read_ledger(stores, i);
      if (read) {
        loaded = std::move(*read);
        block = &*loaded;
      } else {
        refusal = fmt::format(
            "rollback refused before mutation: cannot load target block {} for staking safety preflight: {}", i,
            read.error());
      }
    }
    if (block != nullptr) {
      if (block_has_staking_transactions(*block)) {
        refusal = fmt::format(
            "rollback refused before mutation: block {} slot {} contains legacy non-atomic staking state; snapshot "
            "repair required",
            block->index, block->slot);
      } else if (block->slot >= activation && block->slot / kUndoSlotsPerEpoch > parent_slot / kUndoSlotsPerEpoch) {
        refusal = fmt::format(
            "rollback refused before mutation: block {} slot {} (parent slot {}) crosses an atomic-staking epoch "
            "boundary with a non-revertible in-block stake maturation; snapshot repair required",
            block->index, block->slot, parent_slot);
      }
    }
    if (!refusal.empty()) {
      VLOG_ERROR(kChainLogTarget, "[ROLLBACK-STAKING-SAFETY] {}", refusal);
      divergence_escape_hatch(refusal);
      co_return Err(std::move(refusal));
    }
    parent_slot = block->slot;
  }

  // 6. Detach the window's tail.
  VLOG_WARN(kChainLogTarget,
            "[ROLLBACK] Rolling back {} blocks to index {} (ring_buffer_len={}, actual_height={}, effective={})", count,
            target_index, ring_len, actual_height, effective);
  auto first_above = std::find_if(bc.chain.begin(), bc.chain.end(),
                                  [target_index](const Block& b) { return b.index > target_index; });
  std::vector<Block> removed(std::make_move_iterator(first_above), std::make_move_iterator(bc.chain.end()));
  bc.chain.erase(first_above, bc.chain.end());
  rebuild_slot_positions(bc);
  std::set<std::uint64_t> removed_indexes;
  for (const auto& block : removed) {
    removed_indexes.insert(block.index);
    bc.unindex_block_hash(block.hash);
    bc.forget_released(block.hash);
    if (auto deleted = undo_delete_ledger_block(stores, block.index)) {
      VLOG_INFO(kChainLogTarget, "Deleted block {} from DaridArozer during rollback", block.index);
    } else {
      VLOG_WARN(kChainLogTarget, "Failed to delete block {} from DaridArozer during rollback: {}", block.index,
                deleted.error());
    }
  }

  // 7. Blocks above the target held only by the ledger.
  std::vector<Block> ledger_only;
  std::uint64_t ledger_deleted = 0;
  for (std::uint64_t i = target_index + 1; i <= effective; ++i) {
    if (removed_indexes.contains(i)) continue;
    auto read = co_await undo_read_ledger(stores, i);
    if (!read) continue;
    storage::WriteBatch batch;
    if (stores.database) {
      auto confirmed = stores.database->db().cf(storage::CONFIRMED_TX_CF);
      if (confirmed != nullptr) {
        for (const auto& tx : read->transactions) batch.del(confirmed, transaction::transaction_id(tx));
      }
    }
    if (auto written = undo_write_main_batch(stores, batch); !written) {
      VLOG_WARN(kChainLogTarget, "[ROLLBACK] Failed to clear CONFIRMED_TX_CF for orphaned block {}: {}", i,
                written.error());
    }
    ledger_only.push_back(std::move(*read));
    if (undo_delete_ledger_block(stores, i)) ++ledger_deleted;
  }
  if (ledger_deleted != 0) {
    VLOG_WARN(kChainLogTarget,
              "[ROLLBACK] Deleted {} additional blocks from RocksDB (not in ring buffer) during rollback to index {}",
              ledger_deleted, target_index);
  }

  // 8. Revert state, highest index first.
  std::vector<const Block*> to_revert;
  for (const auto& block : removed) to_revert.push_back(&block);
  for (const auto& block : ledger_only) to_revert.push_back(&block);
  std::stable_sort(to_revert.begin(), to_revert.end(), [](const Block* a, const Block* b) { return a->index > b->index; });
  for (const Block* block : to_revert) {
    auto revert = revert_block_state(chain, stores.database, *block);
    co_await std::move(revert);
  }

  // 9. User transactions of the removed window blocks go back to the fabric.
  std::vector<transaction::Transaction> returned;
  for (const auto& block : removed) {
    for (const auto& tx : block.transactions) {
      if (tx.transaction_type != TransactionType::Vote) returned.push_back(tx);
    }
  }
  if (!returned.empty()) {
    VLOG_WARN(kChainLogTarget, "[ORPHAN REQUEUE] Returning {} user txs from {} rolled-back blocks to the pipeline",
              returned.size(), removed.size());
    undo_requeue(stores, std::move(returned));
  }

  // 10. The new tip.
  if (!bc.chain.empty()) {
    const Block& last = bc.chain.back();
    bc.latest_block_hash = last.hash;
    bc.current_slot = last.slot;
    bc.highest_index = last.index;
    CACHED_CHAIN_HEIGHT.store(last.index);
    if (last.index < target_index) {
      const std::uint64_t last_index = last.index;
      auto read = co_await undo_read_ledger(stores, target_index);
      if (read) {
        VLOG_WARN(kChainLogTarget, "[ROLLBACK] Ring buffer tip ({}) < target ({}). Loaded target from DaridArozer (hash={})",
                  last_index, target_index, short_hash(read->hash));
        adopt_ledger_tip(bc, std::move(*read), "rollback-target-block");
        CACHED_CHAIN_HEIGHT.store(target_index);
      }
    }
    VLOG_WARN(kChainLogTarget, "[ROLLBACK] Reset block_height={} latest_hash={} after rollback to target={}",
              bc.highest_index, short_hash(bc.latest_block_hash), target_index);
  } else {
    std::optional<Block> recovered;
    if (target_index != 0) {
      auto read = co_await undo_read_ledger(stores, target_index);
      if (read) recovered = std::move(*read);
    }
    if (recovered) {
      VLOG_WARN(kChainLogTarget, "[ROLLBACK] Ring buffer empty  -  recovered block {} from DaridArozer (hash={})",
                target_index, short_hash(recovered->hash));
      adopt_ledger_tip(bc, std::move(*recovered), "rollback-recovered-block");
      CACHED_CHAIN_HEIGHT.store(target_index);
    } else {
      bc.highest_index = 0;
      CACHED_CHAIN_HEIGHT.store(0);
      VLOG_ERROR(kChainLogTarget, "[ROLLBACK] Chain is empty after rollback! block_height reset to 0");
    }
  }

  // The main database's latest-block pointers follow the new tip.
  if (!bc.chain.empty()) {
    auto tip_task = stored_tip_block(bc, stores);
    std::optional<Block> tip = co_await std::move(tip_task);
    if (tip) {
      auto pointer_task = roll_back_stored_tip(stores, std::move(*tip));
      co_await std::move(pointer_task);
    } else {
      VLOG_WARN(kChainLogTarget, "[ROLLBACK] Stored tip not moved back: block {} has no stored body",
                bc.chain.back().index);
    }
  }
  co_return static_cast<std::uint64_t>(removed.size());
}

}  // namespace velta::blockchain
