// Application of a finalized block: the tip check, the acknowledgement of a block already at the
// tip, the finalized parent, the in-flight claim, the staking-safety gate, apply_block and the
// state-root policy that decides the write set.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "blockchain/block_apply_result.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/state/finalized_hashes.hpp"
#include "blockchain/state/state_flags.hpp"
#include "metrics/metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "storage/database.hpp"
#include "storage/pending_commits.hpp"
#include "sync/sync_status.hpp"
#include "commit_pipeline/pipeline_steps.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/u128.hpp"

namespace velta::commit_pipeline {

using namespace std::chrono_literals;
using pipeline_detail::prefix16;
using pipeline_detail::short_hash;

namespace {

enum class FinalizedTip { materialized, apply, refuse };

constexpr std::uint64_t kRefusalLogIntervalNs = 1'000'000'000;

}  // namespace

runtime::Task<CommitPipeline::SlotEnd> CommitPipeline::apply_finalized_block(TickState& tick, std::uint64_t slot,
                                                                            blockchain::Block block, Claim claim) {
  FinalizedTip verdict = FinalizedTip::apply;
  std::string tip_hash;
  {
    auto chain = co_await services_.chain->try_write_for(5s);
    if (!chain) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "⏰ [COMMIT PIPELINE] Write lock timeout while preparing finalized parent for slot {}", slot);
      co_return SlotEnd::end_tick;
    }
    const blockchain::Blockchain& state = **chain;
    if (!state.chain.empty() && state.chain.back().hash == block.hash) {
      verdict = FinalizedTip::materialized;
    } else if (!state.chain.empty() && !blockchain::is_null_parent_hash(block.previous_hash) &&
               state.chain.back().hash != block.previous_hash) {
      verdict = FinalizedTip::refuse;
      tip_hash = state.chain.back().hash;
    }
  }
  if (verdict == FinalizedTip::refuse) {
    log_refusal(slot, block, tip_hash);
    if (services_.report_missing_finalized_block) services_.report_missing_finalized_block(slot, block.hash);
    sync::set_blocks_behind(std::max<std::uint64_t>(sync::blocks_behind(), 1));
    co_return SlotEnd::end_tick;
  }
  if (verdict == FinalizedTip::materialized) {
    auto acknowledging = acknowledge_materialized(tick, slot, block);
    co_return co_await std::move(acknowledging);
  }
  if (blockchain::ACCOUNTS_COMMITTED_BLOCKS().contains(block.hash)) {
    VLOG_DEBUG(kCommitPipelineLogTarget,
               "🛡️ [FIX-7A] Slot {} block {} already account-committed — skipping apply_block (preventing double-apply)",
               slot, short_hash(block.hash));
    auto publishing = publish_skipped(tick, slot, std::move(block), std::move(claim));
    co_return co_await std::move(publishing);
  }

  auto resolving = resolve_parent(slot, block);
  const std::optional<blockchain::Block> parent = co_await std::move(resolving);

  auto in_flight = blockchain::InFlightEntry::claim(block.hash);
  if (!in_flight) {
    VLOG_WARN(kCommitPipelineLogTarget,
              "🔄 [COMMIT PIPELINE] Finalized slot {} block {} is already being applied; retrying next tick", slot,
              short_hash(block.hash));
    co_return SlotEnd::end_tick;
  }
  claim.in_flight.emplace(std::move(*in_flight));

  if (storage::block_touches_staking_state(block)) {
    const std::string reason = fmt::format(
        "finalized slot {} contains a staking transaction whose state is outside the atomic block delta", slot);
    VLOG_ERROR(kCommitPipelineLogTarget, "[COMMIT PIPELINE][STAKING-SAFETY] {}", reason);
    blockchain::divergence_escape_hatch(reason);
    if (services_.report_commit_failure) services_.report_commit_failure(slot);
    co_return SlotEnd::end_tick;
  }

  auto applying = services_.apply_block(block, parent ? &*parent : nullptr);
  auto applied = co_await std::move(applying);

  SlotCommit commit;
  commit.slot = slot;
  bool allowed_unverified = false;
  if (applied) {
    const blockchain::BlockApplyResult& result = *applied;
    commit.burned = result.burned_fees;
    commit.verified = !block.state_root || block.state_root->empty() || *block.state_root == result.state_root;
    if (commit.verified) {
      if (services_.post_snapshot_convergence_tick) services_.post_snapshot_convergence_tick();
      commit.writes.accounts.insert(result.accounts.begin(), result.accounts.end());
      commit.writes.contract_kv = result.kv_updates;
    } else {
      const bool trust_mode = services_.post_snapshot_trust_active && services_.post_snapshot_trust_active();
      if (!post_snapshot_quarantine_disabled() && trust_mode && services_.reset_post_snapshot_convergence) {
        services_.reset_post_snapshot_convergence();
      }
      VLOG_WARN(kCommitPipelineLogTarget,
                "⚠️ [COMMIT PIPELINE] State root mismatch for finalized slot {} (block={} local={}) — refusing to count "
                "convergence; unverified writes remain recovery-mode gated.",
                slot, prefix16(*block.state_root), prefix16(result.state_root));
      if (services_.report_commit_failure) services_.report_commit_failure(slot);
      allowed_unverified = services_.recovery_gate("commit_pipeline.apply_on_state_root_mismatch",
                                                   fmt::format("slot={}", slot));
      if (allowed_unverified) {
        VLOG_WARN(kCommitPipelineLogTarget,
                  "🔧 [FIX-8A] State root mismatch but APPLYING account writes anyway for finalized slot {} to prevent "
                  "cascading divergence",
                  slot);
        commit.writes.accounts.insert(result.accounts.begin(), result.accounts.end());
        commit.writes.contract_kv = result.kv_updates;
      } else {
        blockchain::divergence_escape_hatch(
            fmt::format("commit pipeline state-root mismatch at finalized slot {}", slot));
      }
    }
  } else {
    const std::string error = applied.error().to_string();
    allowed_unverified = services_.recovery_gate("commit_pipeline.force_commit_after_apply_err",
                                                 fmt::format("slot={} err={}", slot, error));
    if (allowed_unverified) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "⚠️ [COMMIT PIPELINE] apply_block failed for finalized slot {}: {} — force-committing block (will "
                "reconstruct balances from TXs)",
                slot, error);
      if (services_.report_commit_failure) services_.report_commit_failure(slot);
      auto reconstructing = reconstruct_accounts(slot, block);
      auto accounts = co_await std::move(reconstructing);
      if (!accounts) co_return SlotEnd::end_tick;
      commit.writes.accounts = std::move(*accounts);
      commit.forced = true;
    } else {
      blockchain::divergence_escape_hatch(
          fmt::format("commit pipeline apply failed at finalized slot {}: {}", slot, error));
      if (services_.report_commit_failure) services_.report_commit_failure(slot);
    }
    commit.burned = 0;
  }

  if (!commit.verified && !allowed_unverified) {
    VLOG_WARN(kCommitPipelineLogTarget,
              "🚫 [COMMIT PIPELINE] Not committing finalized slot {} because local replay did not verify state root",
              slot);
    if (services_.report_commit_failure) services_.report_commit_failure(slot);
    co_return SlotEnd::end_tick;
  }
  if (commit.verified) {
    auto record = blockchain::verify_apply_result_state_root(block, *applied);
    Result<Bytes> delta = record ? blockchain::serialize_state_delta(*record) : Result<Bytes>(Err(record.error()));
    if (!delta) {
      VLOG_ERROR(kCommitPipelineLogTarget, "❌ [COMMIT PIPELINE] Authenticated state delta failed for slot {}: {}", slot,
                 delta.error());
      blockchain::divergence_escape_hatch(
          fmt::format("commit pipeline state delta failed at finalized slot {}: {}", slot, delta.error()));
      co_return SlotEnd::end_tick;
    }
    commit.writes.state_delta = std::move(*delta);
  }
  commit.block = std::move(block);

  if (!commit.writes.empty()) {
    auto committing = commit_write_set(commit);
    const bool durable = co_await std::move(committing);
    if (!durable) co_return SlotEnd::end_tick;
  }
  auto publishing = publish_applied(tick, std::move(commit), std::move(claim));
  co_return co_await std::move(publishing);
}

runtime::Task<CommitPipeline::SlotEnd> CommitPipeline::acknowledge_materialized(TickState& tick, std::uint64_t slot,
                                                                               const blockchain::Block& block) {
  {
    auto chain = co_await services_.chain->try_write_for(2s);
    if (!chain) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "⏰ [COMMIT PIPELINE] Write lock timeout while acknowledging already-materialized finalized slot {}",
                slot);
      co_return SlotEnd::end_tick;
    }
    blockchain::Blockchain& state = **chain;
    state.committed_slot = std::max(state.committed_slot, slot);
    state.finalized_slot = std::max(state.finalized_slot, slot);
    blockchain::prune_finalized_hashes(*chain, slot, block.hash, nullptr);
  }
  tick.cursor = slot;
  ++tick.advanced;
  metrics::metric_cells().finalized_slot.store_max(slot);
  auto removing = remove_proposals(slot, block.hash);
  co_await std::move(removing);
  // The block store wrote the indexes of this block; its transactions leave the unconfirmed store.
  auto dropping = [db = services_.db, block] { return delete_unconfirmed_transactions(db->db(), block); };
  if (const Status dropped = co_await runtime::run_blocking(std::move(dropping)); !dropped) {
    VLOG_WARN(kCommitPipelineLogTarget, "[COMMIT PIPELINE] Could not drop slot {}'s transactions from the unconfirmed store: {}",
              slot, dropped.error());
  }
  VLOG_DEBUG(kCommitPipelineLogTarget,
             "✅ [COMMIT PIPELINE] Acknowledged already-materialized finalized slot {} hash {} without replay", slot,
             short_hash(block.hash));
  co_return SlotEnd::advanced;
}

runtime::Task<std::optional<blockchain::Block>> CommitPipeline::resolve_parent(std::uint64_t slot,
                                                                              const blockchain::Block& block) {
  if (blockchain::is_null_parent_hash(block.previous_hash)) co_return std::nullopt;
  std::optional<blockchain::Block> parent;
  {
    auto chain = co_await services_.chain->read();
    auto it = std::find_if(chain->chain.rbegin(), chain->chain.rend(),
                           [&](const blockchain::Block& b) { return b.hash == block.previous_hash; });
    if (it != chain->chain.rend()) parent = *it;
  }
  if (!parent && services_.db) {
    auto lookup = [db = services_.db, hash = block.previous_hash] { return storage::get_block_by_hash(*db, hash); };
    std::optional<blockchain::Block> stored = co_await runtime::run_blocking(std::move(lookup));
    if (stored && !stored->is_snapshot_stub) parent = std::move(stored);
  }
  if (parent) {
    if (parent->state_root) {
      VLOG_DEBUG(kCommitPipelineLogTarget, "🔗 [FIX-6A] Using finalized parent {} state_root {} for slot {}",
                 short_hash(parent->hash), prefix16(*parent->state_root), slot);
    }
    co_return parent;
  }
  if (!finalized_state_root_) co_return std::nullopt;
  blockchain::Block synthetic = block;
  synthetic.hash = block.previous_hash;
  synthetic.previous_hash = std::string(64, '0');
  synthetic.parent_hash = std::string(64, '0');
  synthetic.state_root = *finalized_state_root_;
  VLOG_INFO(kCommitPipelineLogTarget, "🔗 [FIX-8A] Using synthetic finalized parent {} with state_root {} for slot {}",
            short_hash(block.previous_hash), prefix16(*finalized_state_root_), slot);
  co_return synthetic;
}

runtime::Task<std::optional<std::map<std::string, account::AccountData>>> CommitPipeline::reconstruct_accounts(
    std::uint64_t slot, const blockchain::Block& block) {
  std::map<std::string, account::AccountData> accounts;
  for (const auto& tx : block.transactions) {
    if (tx.amount == 0) continue;
    const std::array<const std::string*, 2> addresses{&tx.to, &tx.from};
    for (const std::string* address : addresses) {
      if (accounts.contains(*address)) continue;
      auto loading = services_.load_account(*address);
      auto loaded = co_await std::move(loading);
      if (!loaded) {
        VLOG_ERROR(kCommitPipelineLogTarget,
                   "❌ [COMMIT PIPELINE] Could not read account {} to reconstruct failed-apply slot {}: {}", *address,
                   slot, loaded.error().to_string());
        co_return std::nullopt;
      }
      accounts.emplace(*address, std::move(*loaded));
    }
    account::AccountData& to = accounts[tx.to];
    to.balance = saturating_add(to.balance, tx.amount);
    account::AccountData& from = accounts[tx.from];
    from.balance = saturating_sub(from.balance, tx.amount);
    from.balance = saturating_sub(from.balance, static_cast<u128>(tx.fee));
  }
  if (!accounts.empty()) {
    VLOG_INFO(kCommitPipelineLogTarget, "🔧 [FIX-8B] Reconstructed {} account updates from block TXs for failed-apply slot {}",
              accounts.size(), slot);
  }
  co_return accounts;
}

void CommitPipeline::log_refusal(std::uint64_t slot, const blockchain::Block& block, std::string_view tip_hash) {
  const auto now = util::wall_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::uint64_t now_ns = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  const bool due = last_refusal_slot_ != slot || now_ns - std::min(now_ns, last_refusal_ns_) >= kRefusalLogIntervalNs;
  if (!due) return;
  last_refusal_ns_ = now_ns;
  last_refusal_slot_ = slot;
  VLOG_WARN(kCommitPipelineLogTarget,
            "🚫 [COMMIT PIPELINE] Refusing inline rollback: finalized slot {} hash {} expects parent {}, but local tip "
            "is {}. Requesting quorum-backed sync repair.",
            slot, short_hash(block.hash), short_hash(block.previous_hash), short_hash(tip_hash));
}

}  // namespace velta::commit_pipeline
