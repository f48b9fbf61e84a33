// The durable account batch of a finalized block and its publication: the push onto the chain
// with the chain state's counters, the ledger save, the proposals removal, the fabric purge,
// the transaction index and the completion line. Two ways in: the apply path after the
// durable batch, and the skip path for a block whose account writes are already durable.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "account/account_caches.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/finalized_hashes.hpp"
#include "blockchain/state/state_flags.hpp"
#include "blockchain/store/store_side_updates.hpp"
#include "metrics/metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/chain_stand_ins.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/database.hpp"
#include "commit_pipeline/pipeline_steps.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::commit_pipeline {

using namespace std::chrono_literals;
using pipeline_detail::prefix16;
using pipeline_detail::short_hash;

namespace {

// Counters every publication moves under the chain's write lock; the block's local index.
void publication_update_counters(const blockchain::ChainWriteGuard& chain, std::uint64_t slot,
                                 const blockchain::Block& block) {
  blockchain::Blockchain& state = *chain;
  state.processed_transactions += block.transactions.size();
  state.committed_slot = std::max(state.committed_slot, slot);
  state.current_slot = std::max(state.current_slot, block.slot);
  if (slot > state.finalized_slot) {
    state.finalized_slot = slot;
    // Recorded in memory only; old entries are pruned so the map stays bounded.
    blockchain::prune_finalized_hashes(chain, slot, block.hash, nullptr);
  }
}

std::optional<std::uint64_t> publication_local_index(const blockchain::Blockchain& state, const std::string& hash) {
  metrics::metric_cells().cached_block_height.store_max(state.highest_index);
  auto it = state.block_index_by_hash().find(hash);
  if (it == state.block_index_by_hash().end()) return std::nullopt;
  return it->second;
}

}  // namespace

runtime::Task<bool> CommitPipeline::commit_write_set(const SlotCommit& commit) {
  const blockchain::Block& block = commit.block;
  auto built = build_state_batch(services_.db->db(), commit.writes, block);
  if (!built) {
    const StateBatchError& failure = built.error();
    if (failure.kind == StateBatchError::Kind::AccountsFamilyMissing) {
      VLOG_ERROR(kCommitPipelineLogTarget, "❌ [COMMIT PIPELINE] ACCOUNTS_CF not found");
    }
    VLOG_ERROR(kCommitPipelineLogTarget, "❌ [COMMIT PIPELINE] Could not build atomic state batch: {}", failure.text);
    blockchain::divergence_escape_hatch(fmt::format("commit pipeline state batch build failed at finalized slot {}: {}",
                                                    commit.slot, failure.text));
    co_return false;
  }
  const storage::DbWriterSender* writer = services_.db_writer ? services_.db_writer() : nullptr;
  auto writing = write_state_batch_durably(std::move(*built), services_.db->db_handle(), writer);
  const Status written = co_await std::move(writing);
  if (!written) {
    VLOG_ERROR(kCommitPipelineLogTarget, "❌ [COMMIT PIPELINE] Account batch durability failed: {}", written.error());
    blockchain::divergence_escape_hatch(
        fmt::format("commit pipeline account batch failed at finalized slot {}: {}", commit.slot, written.error()));
    co_return false;
  }
  blockchain::ACCOUNTS_COMMITTED_BLOCKS().try_insert(block.hash, true);
  blockchain::mark_account_state_trusted("finalized account batch committed");
  {
    auto cache = co_await account::ACCOUNT_BALANCE_CACHE().write();
    for (const auto& [address, data] : commit.writes.accounts) {
      cache->remove(address);
      account::ACCOUNTS().insert(address, account::make_account_entry(data));
    }
  }
  co_return true;
}

runtime::Task<CommitPipeline::SlotEnd> CommitPipeline::publish_applied(TickState& tick, SlotCommit commit,
                                                                      Claim /*held until published*/) {
  const std::uint64_t slot = commit.slot;
  const blockchain::Block& block = commit.block;
  std::optional<std::uint64_t> local_index;
  {
    auto chain = co_await services_.chain->try_write_for(5s);
    if (!chain) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "⏰ [COMMIT PIPELINE] Write lock timeout for apply-path slot {} — retrying next tick", slot);
      co_return SlotEnd::end_tick;
    }
    if (!blockchain::push_finalized_block_to_chain(*chain, block)) {
      VLOG_ERROR(kCommitPipelineLogTarget, "🚫 [COMMIT PIPELINE] push_finalized_block_to_chain rejected slot {} hash {}",
                 slot, short_hash(block.hash));
      co_return SlotEnd::end_tick;
    }
    publication_update_counters(*chain, slot, block);
    blockchain::Blockchain& state = **chain;
    for (const auto& [address, data] : commit.writes.accounts) state.balances[address] = data.balance;
    if (commit.burned != 0 && pipeline_detail::count_burn_once(block.hash)) {
      state.burned_supply += commit.burned;
      state.total_supply = saturating_sub(state.total_supply, commit.burned);
    }
    local_index = publication_local_index(state, block.hash);
  }
  auto finishing = finish_publication(slot, block, local_index, false);
  co_await std::move(finishing);
  VLOG_DEBUG(kCommitPipelineLogTarget,
             "✅ [COMMIT PIPELINE] Committed finalized slot {} (orig_idx={} hash={} author={} apply={} state_write={})",
             slot, block.index, short_hash(block.hash), short_hash(block.leader_pubkey), commit.forced ? "FORCED" : "OK",
             commit.verified ? "APPLIED" : "SKIPPED");
  tick.cursor = slot;
  ++tick.advanced;
  co_return SlotEnd::advanced;
}

runtime::Task<CommitPipeline::SlotEnd> CommitPipeline::publish_skipped(TickState& tick, std::uint64_t slot,
                                                                      blockchain::Block block,
                                                                      Claim /*held until published*/) {
  std::optional<std::uint64_t> local_index;
  {
    auto chain = co_await services_.chain->try_write_for(5s);
    if (!chain) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "⏰ [COMMIT PIPELINE] Write lock timeout for FIX-7A skip-path slot {} — retrying next tick", slot);
      co_return SlotEnd::end_tick;
    }
    if (!blockchain::push_finalized_block_to_chain(*chain, block)) {
      VLOG_WARN(kCommitPipelineLogTarget, "🚫 [FIX-7A] Finalized slot {} is not safe to push yet; waiting for parent chain",
                slot);
      co_return SlotEnd::end_tick;
    }
    publication_update_counters(*chain, slot, block);
    blockchain::Blockchain& state = **chain;
    for (const auto& tx : block.transactions) {
      const std::array<const std::string*, 2> addresses{&tx.from, &tx.to};
      for (const std::string* address : addresses) {
        account::AccountEntry entry = account::ACCOUNTS().get(*address);
        if (!entry) continue;
        if (auto data = entry->try_read()) state.balances[*address] = (*data)->balance;
      }
    }
    local_index = publication_local_index(state, block.hash);
  }
  auto finishing = finish_publication(slot, block, local_index, true);
  co_await std::move(finishing);
  VLOG_DEBUG(kCommitPipelineLogTarget,
             "✅ [FIX-7A] Committed finalized slot {} via skip-path (orig_idx={} hash={} author={})", slot, block.index,
             short_hash(block.hash), short_hash(block.leader_pubkey));
  tick.cursor = slot;
  ++tick.advanced;
  co_return SlotEnd::advanced;
}

runtime::Task<void> CommitPipeline::finish_publication(std::uint64_t slot, const blockchain::Block& block,
                                                       std::optional<std::uint64_t> local_index, bool skip_path) {
  std::shared_ptr<storage::DaridArozer> ledger = services_.ledger ? services_.ledger() : nullptr;
  if (!ledger) util::fatal_error("LedgerDB", "Darid-Arozer not initialized! Call initialize_ultra_ledger() first.", 1);
  {
    blockchain::Block saved = block;
    if (local_index) saved.index = *local_index;
    auto saving = ledger->store_ledger_block(saved);
    const storage::ChainStatus stored = co_await std::move(saving);
    if (!stored) {
      if (local_index) {
        VLOG_ERROR(kCommitPipelineLogTarget, "🚨 [COMMIT PIPELINE] Darid-arozer save failed for slot {}: {}", slot,
                   stored.error().to_string());
      } else {
        VLOG_ERROR(kCommitPipelineLogTarget, "🚨 [COMMIT PIPELINE] Darid-arozer fallback save failed for slot {}: {}",
                   slot, stored.error().to_string());
      }
    }
  }
  if (block.state_root && !block.state_root->empty()) {
    finalized_state_root_ = *block.state_root;
    if (skip_path) {
      VLOG_DEBUG(kCommitPipelineLogTarget, "🔗 [FIX-7A+6A] Adopted finalized state_root {} for slot {} (skip-path)",
                 prefix16(*block.state_root), slot);
    } else {
      VLOG_DEBUG(kCommitPipelineLogTarget, "🔗 [FIX-6A] Updated finalized state_root tracker: {} (slot {})",
                 prefix16(*block.state_root), slot);
    }
  }
  auto removing = remove_proposals(slot, block.hash);
  co_await std::move(removing);
  if (!block.transactions.empty()) {
    if (auto fabric = services_.fabric ? services_.fabric() : nullptr) {
      const std::size_t removed = blockchain::purge_fabric_transactions(*fabric, blockchain::block_tx_keys(block));
      if (removed > 0) {
        if (skip_path) {
          VLOG_DEBUG(kCommitPipelineLogTarget, "[FABRIC-PURGE-FINALIZED] Removed {} queued entries for skip-path slot {}",
                     removed, slot);
        } else {
          VLOG_DEBUG(kCommitPipelineLogTarget, "[FABRIC-PURGE-FINALIZED] Removed {} queued entries for slot {}", removed,
                     slot);
        }
      }
    }
    // Both paths drop the committed transactions from the unconfirmed store; only the apply
    // path needs that family.
    auto indexing = [db = services_.db, block, require_unconfirmed = !skip_path] {
      return write_transaction_index(db->db(), block, require_unconfirmed);
    };
    const TxIndexWrite index = co_await runtime::run_blocking(std::move(indexing));
    switch (index.kind) {
      case TxIndexWrite::Kind::family_missing:
        if (skip_path) {
          VLOG_ERROR(kCommitPipelineLogTarget, "❌ [FIX-7A-TX] CONFIRMED_TX_CF or TRANSACTION_INDEX_CF not found");
        } else {
          VLOG_ERROR(kCommitPipelineLogTarget,
                     "❌ [COMMIT PIPELINE] confirmed, unconfirmed, or transaction-index CF not found");
        }
        break;
      case TxIndexWrite::Kind::write_failed:
        if (skip_path) {
          VLOG_ERROR(kCommitPipelineLogTarget, "❌ [FIX-7A-TX] TX index batch write failed: {}", index.error);
        } else {
          VLOG_ERROR(kCommitPipelineLogTarget, "❌ [COMMIT PIPELINE] TX index batch write failed: {}", index.error);
        }
        break;
      case TxIndexWrite::Kind::written:
        if (skip_path) {
          VLOG_INFO(kCommitPipelineLogTarget, "📇 [FIX-7A-TX] Wrote {} txs to CONFIRMED_TX_CF (skip-path slot {})",
                    block.transactions.size(), slot);
        } else {
          VLOG_INFO(kCommitPipelineLogTarget, "📇 [COMMIT PIPELINE] Wrote {} txs to CONFIRMED_TX_CF (slot {})",
                    block.transactions.size(), slot);
        }
        break;
    }
  }
  blockchain::ACCOUNTS_COMMITTED_BLOCKS().erase(block.hash);
}

runtime::Task<void> CommitPipeline::remove_proposals(std::uint64_t slot, std::string finalized_hash) {
  if (services_.proposed == nullptr) co_return;
  std::vector<blockchain::Block> removed;
  {
    auto proposed = co_await services_.proposed->try_write_for(100ms);
    if (!proposed) co_return;
    if (auto it = (*proposed)->find(slot); it != (*proposed)->end()) {
      removed = std::move(it->second);
      (*proposed)->erase(it);
    }
  }
  // The other blocks proposed for a finalized slot are never committed.
  return_abandoned(slot, removed, finalized_hash);
}

void CommitPipeline::return_abandoned(std::uint64_t slot, const std::vector<blockchain::Block>& blocks,
                                      std::string_view finalized_hash) {
  if (blocks.empty()) return;
  std::shared_ptr<tx_fabric::TxFabric> fabric = services_.fabric ? services_.fabric() : nullptr;
  if (!fabric) return;
  std::vector<transaction::Transaction> txs;
  std::size_t abandoned = 0;
  for (const auto& block : blocks) {
    if (block.hash == finalized_hash || block.transactions.empty()) continue;
    if (!returned_blocks_.insert(block.hash).second) continue;
    returned_order_.push_back(block.hash);
    ++abandoned;
    txs.insert(txs.end(), block.transactions.begin(), block.transactions.end());
  }
  while (returned_order_.size() > kReturnedBlocksWindow) {
    returned_blocks_.erase(returned_order_.front());
    returned_order_.pop_front();
  }
  if (txs.empty()) return;
  const std::size_t total = txs.size();
  const std::size_t back = tx_fabric::fabric_return_abandoned(*fabric, std::move(txs), storage::current_slot());
  VLOG_WARN(kCommitPipelineLogTarget,
            "[COMMIT PIPELINE] Slot {}: returned {} of {} transactions from {} uncommitted proposal(s) to the fabric",
            slot, back, total, abandoned);
}

}  // namespace velta::commit_pipeline
