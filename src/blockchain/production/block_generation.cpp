#include "blockchain/production/block_generation.hpp"

#include <algorithm>
#include <unordered_set>

#include "blockchain/block_hash.hpp"
#include "blockchain/block_signature.hpp"
#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/production/adaptive_tx_cap.hpp"
#include "blockchain/production/produced_anchor.hpp"
#include "blockchain/slot_vrf.hpp"
#include "blockchain/state/account_state_check.hpp"
#include "blockchain/store/produced_block_results.hpp"
#include "crypto/blake3.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"
#include "storage/block_by_hash.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {
namespace {

constexpr std::size_t kGenerationAppliedTxLimit = 2'000'000;
constexpr std::size_t kGenerationMaxTxCap = 50'000;

// Gives every transaction still listed back to the fabric when generation leaves without a
// block: early returns, errors and cancellation alike.
class GenerationReturnGuard {
 public:
  explicit GenerationReturnGuard(const SelectionServices& services) : services_(services) {}
  GenerationReturnGuard(const GenerationReturnGuard&) = delete;
  GenerationReturnGuard& operator=(const GenerationReturnGuard&) = delete;
  ~GenerationReturnGuard() {
    if (!pending.empty() && services_.ingress_ready && services_.return_to_fabric) {
      services_.return_to_fabric(std::move(pending));
    }
  }
  TxList pending;

 private:
  const SelectionServices& services_;
};

std::string_view generation_short(const std::string& hash) { return std::string_view(hash).substr(0, 8); }

// Keeps the transactions the dry run applied. Raw EVM contract calls are never listed by the
// dry run and always stay.
TxList generation_keep_applied(const TxList& txs, const std::vector<std::string>& applied) {
  const std::unordered_set<std::string> ids(applied.begin(), applied.end());
  TxList kept;
  for (const auto& tx : txs) {
    if (tx.transaction_type == transaction::TransactionType::EvmContract || ids.contains(transaction::canonical_tx_hash(tx))) {
      kept.push_back(tx);
    }
  }
  return kept;
}

}  // namespace

std::uint64_t dry_run_timeout_secs_from_text(const std::optional<std::string>& text) {
  if (!text) return 20;
  return util::parse_unsigned_u64(*text).value_or(20);
}

std::uint64_t dry_run_timeout_secs() {
  return dry_run_timeout_secs_from_text(util::env_text("VELTA_BLOCK_DRY_RUN_TIMEOUT_SECS"));
}

std::string provisional_tx_root(const std::vector<Hash32>& tx_hashes) {
  if (tx_hashes.empty()) return std::string(64, '0');
  if (tx_hashes.size() == 1) return util::hex_encode(tx_hashes[0]);
  std::vector<Hash32> leaves;
  leaves.reserve(tx_hashes.size());
  for (const auto& h : tx_hashes) leaves.push_back(crypto::blake3(h));
  return util::hex_encode(transactions_merkle_root(leaves));
}

runtime::Task<Result<Block, std::string>> generate_block_for_slot(std::uint64_t slot, std::uint64_t parent_index,
                                                                  std::string parent_hash,
                                                                  std::shared_ptr<ChainLock> chain_state,
                                                                  const GenerationServices& services) {
  // 1. Wall-clock guard, before anything is drained.
  if (services.production_slot_cap) {
    if (auto cap = services.production_slot_cap(); cap && slot > *cap) {
      VLOG_WARN(kChainLogTarget,
                "[PRODUCTION SLOT GUARD] Refusing to generate local block for future slot {} above local-production "
                "wall-clock safety cap {}",
                slot, *cap);
      co_return Err(fmt::format("proposal slot {} exceeds wall-clock safety cap {}", slot, *cap));
    }
  }
  // 2. Temporal anchor.
  VLOG_DEBUG(kChainLogTarget, "[BLOCK GEN START] generate_block_for_slot called for slot {}. Checking Temporal...", slot);
  auto anchoring = build_produced_temporal_anchor(slot, parent_hash, chain_state);
  std::optional<TemporalAnchor> anchor = co_await std::move(anchoring);
  // 3-4. Limits and selection.
  VLOG_DEBUG(kChainLogTarget, "[BLOCK GEN] Locking pipeline for transactions...");
  const std::uint64_t cap = std::min<std::uint64_t>(services.tx_cap ? services.tx_cap() : 256, kGenerationMaxTxCap);
  GenerationReturnGuard guard(services.selection);
  auto selecting = select_block_transactions(slot, parent_hash, cap, chain_state, services.selection);
  Selection selection = co_await std::move(selecting);
  guard.pending = selection.txs;
  // 5-7. Provisional block.
  Block block;
  block.index = parent_index + 1;
  block.previous_hash = parent_hash;
  block.timestamp = util::unix_seconds(util::wall_now());
  block.transactions = std::move(selection.txs);
  block.difficulty = 1;
  const auto poh = services.latest_poh_hash ? services.latest_poh_hash() : std::nullopt;
  block.poh = poh ? util::hex_encode(*poh) : std::string(64, '0');
  block.slot = slot;
  block.parent_hash = parent_hash;
  block.leader_pubkey = services.node_id;
  block.validator = services.node_id;
  block.tick_count = 1;
  block.temporal_anchor = anchor;
  std::vector<Hash32> tx_hashes;
  for (const auto& tx : block.transactions) tx_hashes.push_back(transaction_hash(tx));
  block.tx_root = provisional_tx_root(tx_hashes);
  // 8. Parent for the dry run.
  std::optional<Block> parent;
  auto db_parent = [&]() -> std::optional<Block> {
    return services.database_block_by_hash ? services.database_block_by_hash(parent_hash) : std::nullopt;
  };
  if (chain_state) {
    auto reading = runtime::read_lock_with_timeout(*chain_state, std::chrono::seconds(1));
    auto view = co_await std::move(reading);
    if (view) {
      for (auto it = (*view)->chain.rbegin(); it != (*view)->chain.rend(); ++it) {
        if (it->hash == parent_hash) {
          parent = *it;
          break;
        }
      }
    } else if ((parent = db_parent())) {
      VLOG_WARN(kChainLogTarget,
                "[BLOCK GEN] Blockchain read timed out while resolving parent {}; using exact-hash DB parent fallback",
                generation_short(parent_hash));
    } else {
      VLOG_WARN(kChainLogTarget,
                "[BLOCK GEN] Blockchain read timed out while resolving parent {}; exact parent not in DB, skipping block",
                generation_short(parent_hash));
    }
  } else {
    parent = db_parent();
  }
  // 9. Signatures: the failing ones are dropped, the rest go back to the fabric.
  if (services.failing_signatures) {
    auto failing = services.failing_signatures(block.transactions, slot);
    if (!failing.empty()) {
      VLOG_ERROR(kChainLogTarget, "[FIX-24] {} unverified tx(s) reached block builder — aborting dry-run", failing.size());
      TxList keep;
      for (std::size_t i = 0; i < block.transactions.size(); ++i) {
        if (std::find(failing.begin(), failing.end(), i) == failing.end()) keep.push_back(block.transactions[i]);
      }
      guard.pending = std::move(keep);
      co_return Err(fmt::format("{} transaction(s) failed signature verification at block builder", failing.size()));
    }
  }
  // 10-11. Dry run.
  const auto secs = services.dry_run_timeout;
  VLOG_DEBUG(kChainLogTarget, "[BLOCK DRY-RUN] slot={} txs={} begin post-state computation", slot,
             block.transactions.size());
  auto running = runtime::with_timeout(services.dry_run(block, parent), secs);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    co_return Err(fmt::format("post-state dry-run timed out after {}s for slot {} with {} txs", secs.count(), slot,
                              block.transactions.size()));
  }
  if (!outcome.value()) co_return Err(fmt::format("Failed to compute post-state: {}", outcome.value().error()));
  VLOG_DEBUG(kChainLogTarget, "[BLOCK DRY-RUN] slot={} txs={} completed post-state computation", slot,
             block.transactions.size());
  BlockApplyResult result = std::move(outcome.value()).value();
  // 12. One redo without the transactions the chain already confirmed.
  if (result.executed_tx_hashes.size() < block.transactions.size()) {
    TxList kept = generation_keep_applied(block.transactions, result.executed_tx_hashes);
    if (kept.size() < block.transactions.size()) {
      VLOG_WARN(kChainLogTarget,
                "[H-1 DEDUP-REDO] Slot {}: dry-run skipped {} of {} tx(s) as already-confirmed duplicates; pruning and "
                "recomputing state root",
                slot, block.transactions.size() - kept.size(), block.transactions.size());
      guard.pending = kept;  // the confirmed duplicates are not returned
      if (block.execution_group_offsets) {
        auto re = rederive_parallel_groups(std::move(kept));
        kept = std::move(re.txs);
        block.execution_group_offsets = std::move(re.offsets);
      }
      Block redo = block;
      redo.transactions = std::move(kept);
      VLOG_WARN(kChainLogTarget, "[BLOCK DRY-RUN REDO] slot={} txs={} begin post-state recomputation", slot,
                redo.transactions.size());
      auto rerunning = runtime::with_timeout(services.dry_run(redo, parent), secs);
      auto again = co_await std::move(rerunning);
      if (!again) {
        co_return Err(fmt::format("post-state dry-run redo timed out after {}s for slot {} with {} txs", secs.count(),
                                  slot, redo.transactions.size()));
      }
      if (!again.value()) {
        co_return Err(fmt::format("Failed to compute post-state (dedup redo): {}", again.value().error()));
      }
      VLOG_WARN(kChainLogTarget, "[BLOCK DRY-RUN REDO] slot={} txs={} completed post-state recomputation", slot,
                redo.transactions.size());
      result = std::move(again.value()).value();
      block = std::move(redo);
    }
  }
  // 13. Roots.
  block.state_root = result.state_root;
  block.tx_root = result.tx_root;
  VLOG_DEBUG(kChainLogTarget, "[STATE ROOT] Computed POST-STATE root for slot {}: {}…", slot,
             result.state_root.empty() ? std::string_view("none") : std::string_view(result.state_root).substr(0, 16));
  // 14-15. Slot proof, hash and signature.
  const auto proof = make_slot_vrf_proof(services.identity, slot);
  block.vrf_proof = Bytes(proof.begin(), proof.end());
  block.hash = compute_block_hash(block);
  const Bytes message = block_signing_message(block);
  const auto signature = crypto::ed25519_sign(services.identity, message);
  block.signature = util::base58_encode(signature);
  // 16. Cross-shard messages.
  if (services.selection.fabric && services.persist_cross_shard) {
    auto persisting = services.persist_cross_shard(block);
    co_await std::move(persisting);
  }
  // 17. The dry run for the block store; the applied-hash set's bound.
  if (services.cache_result) services.cache_result(block.hash, std::move(result));
  if (APPLIED_TX_HASHES().size() > kGenerationAppliedTxLimit) {
    APPLIED_TX_HASHES().clear();
    VLOG_INFO(kChainLogTarget, "[TX-DEDUP GC] Cleared APPLIED_TX_HASHES (exceeded {} entries)", kGenerationAppliedTxLimit);
  }
  guard.pending.clear();
  co_return block;
}

}  // namespace velta::blockchain::production


namespace velta::blockchain::production {

GenerationServices node_generation_services(std::shared_ptr<storage::Database> database,
                                            std::shared_ptr<ChainLock> chain_state) {
  GenerationServices s;
  auto exec = std::make_shared<BlockExecutionServices>(node_block_execution_services(database, chain_state));
  s.dry_run = [exec](Block block, std::optional<Block> parent) -> runtime::Task<Result<BlockApplyResult, std::string>> {
    BlockExecutionOptions options;
    options.parent = parent ? &*parent : nullptr;
    options.check_db_replay = true;
    auto running = execute_block_transactions(block, options, *exec);
    auto result = co_await std::move(running);
    if (!result) co_return Err(result.error().to_string());
    co_return std::move(result).value();
  };
  s.failing_signatures = [exec](const TxList& txs, std::uint64_t slot) {
    std::vector<std::size_t> failing;
    for (std::size_t i = 0; i < txs.size(); ++i) {
      if (!exec->verify_transaction(txs[i], slot)) failing.push_back(i);
    }
    return failing;
  };
  s.database_block_by_hash = [database](const std::string& hash) -> std::optional<Block> {
    if (!database) return std::nullopt;
    return storage::find_block_by_hash(*database, hash);
  };
  s.cache_result = [](const std::string& hash, BlockApplyResult result) {
    insert_produced_block_result(hash, std::move(result));
  };
  s.selection = node_selection_services(database);
  s.tx_cap = [] { return current_adaptive_tx_cap(); };
  s.dry_run_timeout = std::chrono::seconds(dry_run_timeout_secs());
  return s;
}

}  // namespace velta::blockchain::production
