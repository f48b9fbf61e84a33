#include "blockchain/production/parent_selection.hpp"

#include <algorithm>

#include "blockchain/block_predicates.hpp"
#include "blockchain/log_target.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {
namespace {

std::string_view ps_short(const std::string& hash) { return std::string_view(hash).substr(0, 8); }

// The facts of one chain-state read hold.
struct ParentChainView {
  const Blockchain& chain;

  const Block* newest_with(const std::string& hash) const {
    for (auto it = chain.chain.rbegin(); it != chain.chain.rend(); ++it) {
      if (it->hash == hash) return &*it;
    }
    return nullptr;
  }
  bool is_local(const std::string& hash) const {
    return chain.block_index_by_hash().contains(hash) || newest_with(hash) != nullptr;
  }
  std::uint64_t index_of(const std::string& hash) const {
    if (auto it = chain.block_index_by_hash().find(hash); it != chain.block_index_by_hash().end()) return it->second;
    const Block* b = newest_with(hash);
    return b ? b->index : 0;
  }
  // Walks previous_hash links from `from` towards `target`, newest first, at most 4096 steps.
  bool reaches(const std::string& from, const std::string& target) const {
    std::string cur = from;
    for (std::size_t step = 0; step < kParentAncestryWalkLimit; ++step) {
      const Block* b = newest_with(cur);
      if (b == nullptr || b->previous_hash.empty() || b->previous_hash == cur) return false;
      if (b->previous_hash == target) return true;
      cur = b->previous_hash;
    }
    return false;
  }
  std::string deterministic_tip() const {
    const Block* best = nullptr;
    for (const auto& b : chain.chain) {
      if (best == nullptr || b.slot > best->slot || (b.slot == best->slot && b.hash <= best->hash)) best = &b;
    }
    return best ? best->hash : chain.latest_block_hash;
  }
};

}  // namespace

MissingCmTipTracker& MISSING_CM_TIP_TRACKER() {
  static MissingCmTipTracker tracker;
  return tracker;
}

std::atomic<bool>& CM_REHYDRATE_IN_PROGRESS() {
  static std::atomic<bool> flag{false};
  return flag;
}

ParentSelectionSettings parent_selection_settings() {
  ParentSelectionSettings s;
  s.auto_reset_stale_finality = util::env_flag_enabled_or_on("VELTA_AUTO_RESET_STALE_FINALITY");
  s.stale_gap_slots = util::env_unsigned<std::uint64_t>("VELTA_STALE_FINALITY_RESET_GAP_SLOTS", 16);
  s.allow_local_tip_fallback = util::env_flag_enabled("ALLOW_LOCAL_TIP_PARENT_FALLBACK");
  return s;
}

Result<ParentChoice, std::string> choose_parent(const Blockchain& chain, const ParentSelectionInput& input,
                                                MissingCmTipTracker& tracker, std::atomic<bool>& rehydrating,
                                                ParentSelectionRequests& requests) {
  const ParentChainView view{chain};
  const Block* last = chain.chain.empty() ? nullptr : &chain.chain.back();
  const std::string local_tip = last ? last->hash : chain.latest_block_hash;
  const std::uint64_t local_tip_slot = last ? last->slot : 0;
  const std::uint64_t local_tip_index = view.index_of(local_tip);
  const std::uint64_t finalized_slot = chain.finalized_slot;
  std::string finalized_hash;
  if (auto it = chain.finalized_hashes.find(finalized_slot); it != chain.finalized_hashes.end()) finalized_hash = it->second;
  const std::uint64_t finalized_index = finalized_hash.empty() ? 0 : view.index_of(finalized_hash);
  const bool descends = local_tip != finalized_hash && !finalized_hash.empty() &&
                        view.reaches(local_tip, finalized_hash) && finalized_index < local_tip_index;
  const bool ahead = finalized_index < local_tip_index && finalized_slot < local_tip_slot;
  const bool bootstrap = finalized_slot == 0;
  std::uint64_t blocks_behind = input.blocks_behind;
  auto claim_self_heal = [&](SelfHealTask task) {
    bool expected = false;
    if (!rehydrating.compare_exchange_strong(expected, true)) return false;
    requests.self_heal = task;
    return true;
  };

  std::string parent;
  if (finalized_slot != 0 && !finalized_hash.empty()) {
    const bool not_materialized = finalized_index == 0 && finalized_hash != local_tip;
    const std::uint64_t gap_end =
        local_tip_slot > UINT64_MAX - input.settings.stale_gap_slots ? UINT64_MAX : local_tip_slot + input.settings.stale_gap_slots;
    if ((not_materialized || gap_end < finalized_slot) && input.settings.auto_reset_stale_finality && blocks_behind < 2 &&
        local_tip_slot != 0) {
      VLOG_WARN(kChainLogTarget,
                "[PARENT SELECT] Local finalized pointer is not materialized (finalized_slot={}, finalized_hash={}, "
                "local_tip_slot={}, local_tip={}, blocks_behind={}). Using materialized local tip and resetting stale "
                "consensus pointers.",
                finalized_slot, ps_short(finalized_hash), local_tip_slot, ps_short(local_tip), blocks_behind);
      requests.stale_finality_reset = {local_tip, local_tip_slot};
      parent = local_tip;
    } else if (input.cm_tip) {
      const auto& [h, s] = *input.cm_tip;
      const bool past_finality = (ahead && finalized_slot >= s) || descends;
      if (view.is_local(h)) {
        const std::uint64_t i = view.index_of(h);
        if (!(past_finality && i < local_tip_index)) {
          if (i >= finalized_index) {
            VLOG_DEBUG(kChainLogTarget, "[PARENT SELECT] Using consensus best tip {} (slot {}, index {}) over local tip {} (index {})",
                       ps_short(h), s, i, ps_short(local_tip), local_tip_index);
            parent = h;
          } else {
            VLOG_WARN(kChainLogTarget,
                      "[PARENT SELECT] Consensus best tip index {} is behind finalized parent index {}; using finalized hash {}",
                      i, finalized_index, ps_short(finalized_hash));
            parent = finalized_hash;
          }
        } else {
          VLOG_WARN(kChainLogTarget,
                    "[PARENT SELECT] Consensus best tip {} (slot {}, index {}) is behind local materialized tip {} (slot {}, "
                    "index {}) after local finality slot {}. Rehydrating fork-choice and extending local tip.",
                    ps_short(h), s, i, ps_short(local_tip), local_tip_slot, local_tip_index, finalized_slot);
          requests.rehydrate_reasons.push_back("cm_best_behind_local_finalized_descendant");
          parent = local_tip;
        }
      } else if (past_finality && local_tip_slot >= s) {
        VLOG_WARN(kChainLogTarget,
                  "[PARENT SELECT] Consensus best tip {} (slot {}) missing locally, but local materialized tip {} (slot {}, "
                  "index {}) is past local finality slot {}. Rehydrating fork-choice and extending local tip.",
                  ps_short(h), s, ps_short(local_tip), local_tip_slot, local_tip_index, finalized_slot);
        requests.rehydrate_reasons.push_back("cm_best_missing_local_tip_not_behind");
        parent = local_tip;
      } else {
        std::uint64_t stuck = 0;
        {
          std::lock_guard lock(tracker.mutex);
          if (!tracker.tip_hash || *tracker.tip_hash != h) {
            tracker.tip_hash = h;
            tracker.first_seen_slot = input.slot;
          } else {
            stuck = input.slot > tracker.first_seen_slot ? input.slot - tracker.first_seen_slot : 0;
          }
        }
        std::optional<std::pair<std::string, std::string_view>> escape;
        if (stuck >= kParentStallEscapeSlots) {
          if (local_tip_index > finalized_index && local_tip_slot > finalized_slot && descends && !local_tip.empty()) {
            escape.emplace(local_tip, "materialized finalized descendant");
          } else if (local_tip == finalized_hash) {
            escape.emplace(finalized_hash, "finalized hash");
          }
        }
        if (escape) {
          VLOG_WARN(kChainLogTarget,
                    "[PARENT SELECT] STALL ESCAPE: stuck on missing CM tip {} (slot {}) for {} slots; rehydrating CM and "
                    "using {} {} as parent to unblock production (local_tip={}, finalized_hash={}).",
                    ps_short(h), s, stuck, escape->second, ps_short(escape->first), ps_short(local_tip),
                    ps_short(finalized_hash));
          {
            std::lock_guard lock(tracker.mutex);
            tracker.tip_hash.reset();
          }
          requests.rehydrate_reasons.push_back("stall_escape_missing_cm_tip");
          requests.repair = RepairRequest{local_tip_slot, s, h, "stall_escape_missing_cm_tip"};
          parent = escape->first;
        } else {
          VLOG_WARN(kChainLogTarget,
                    "[PARENT SELECT] Consensus best tip {} (slot {}) missing locally after finalization. local_tip={}, "
                    "finalized_hash={}, stuck_slots={}/{}. Starting targeted sync repair and skipping production instead "
                    "of falling back to a different parent.",
                    ps_short(h), s, ps_short(local_tip), ps_short(finalized_hash), stuck, kParentStallEscapeSlots);
          requests.repair = RepairRequest{local_tip_slot, s, h, "missing_cm_tip_after_finalization"};
          return Err(fmt::format(
              "Consensus best tip {} slot {} missing locally after finalization - waiting for sync repair", h, s));
        }
      }
    } else if (!ahead && !descends) {
      VLOG_DEBUG(kChainLogTarget,
                 "[PARENT SELECT] No consensus best tip after finalization; using finalized hash {} instead of local tip {}",
                 ps_short(finalized_hash), ps_short(local_tip));
      parent = finalized_hash;
    } else {
      VLOG_WARN(kChainLogTarget,
                "[PARENT SELECT] No consensus best tip after finalization, but local materialized tip {} (slot {}, index "
                "{}) is past local finality slot {}. Rehydrating fork-choice and extending local tip.",
                ps_short(local_tip), local_tip_slot, local_tip_index, finalized_slot);
      requests.rehydrate_reasons.push_back("no_cm_best_after_finalization");
      parent = local_tip;
    }
  } else {
    const std::string det = view.deterministic_tip();
    if (det != chain.latest_block_hash) {
      VLOG_INFO(kChainLogTarget,
                "[PARENT SELECT] Deterministic tip {} (highest slot) differs from latest_block_hash {} - using deterministic",
                ps_short(det), ps_short(chain.latest_block_hash));
    }
    if (!input.cm_tip) {
      if (!input.cm_exists) {
        VLOG_WARN(kChainLogTarget, "[PARENT SELECT] No Consensus Manager! Using local tip (Legacy Mode).");
      } else {
        VLOG_INFO(kChainLogTarget, "[PARENT SELECT] No consensus votes yet. Using Local Tip as anchor.");
      }
      parent = det;
    } else {
      const auto& [h, s] = *input.cm_tip;
      if (chain.block_index_by_hash().contains(h)) {
        if (s != 0 || chain.chain.size() < 2) {
          VLOG_DEBUG(kChainLogTarget, "[PARENT SELECT] Using Consensus Best Tip: {} (slot {})", ps_short(h), s);
          parent = h;
        } else {
          VLOG_WARN(kChainLogTarget,
                    "[PARENT SELECT] Consensus stuck at genesis (slot 0) but chain has {} blocks. Using deterministic tip.",
                    chain.chain.size());
          parent = det;
        }
      } else if (is_null_hash(h)) {
        VLOG_DEBUG(kChainLogTarget, "[PARENT SELECT] Consensus has placeholder genesis. Using Local Tip to extend chain.");
        parent = det;
      } else if (s != 0) {
        const Block* det_block = view.newest_with(det);
        const std::uint64_t det_slot = det_block ? det_block->slot : input.recorded_tip_slot;
        std::uint64_t height = std::max(chain.largest_indexed(), chain.highest_index);
        for (const auto& b : chain.chain) height = std::max(height, b.index);
        const std::uint64_t behind_before = blocks_behind;
        if (blocks_behind == 0 && det_slot < s) requests.blocks_behind = blocks_behind = 1;
        if (height != 0 && det_slot >= s) {
          VLOG_WARN(kChainLogTarget,
                    "[PARENT SELECT] Stale CM tip {} (slot {}) missing locally but local tip slot {} >= CM slot. "
                    "Self-healing: rehydrating ConsensusManager from local chain and proceeding with deterministic tip.",
                    ps_short(h), s, det_slot);
          claim_self_heal(SelfHealTask::stale_tip_rehydration);
          parent = det;
        } else {
          VLOG_WARN(kChainLogTarget,
                    "[PARENT SELECT] Consensus tip {} (slot {}) missing locally. local_height={}, local_tip_slot={}, "
                    "blocks_behind={}, inferred_slot_lag={}. Skipping production and starting targeted sync repair.",
                    ps_short(h), s, height, det_slot, behind_before, s > det_slot ? s - det_slot : 0);
          requests.repair = RepairRequest{det_slot, s, h, "missing_cm_tip_before_finalization"};
          return Err(fmt::format("Consensus tip {} missing locally - waiting for sync repair (Anti-Fork Protection)", h));
        }
      } else {
        const std::string local_genesis = chain.chain.empty() ? std::string(64, '0') : chain.chain.front().hash;
        if (local_genesis != std::string(64, '0')) {
          VLOG_WARN(kChainLogTarget,
                    "[PARENT SELECT] Consensus genesis {} local genesis {}. Self-healing: re-initializing ConsensusManager.",
                    ps_short(h), ps_short(local_genesis));
          if (claim_self_heal(SelfHealTask::genesis_self_heal)) {
            requests.local_genesis = local_genesis;
          } else {
            VLOG_DEBUG(kChainLogTarget, "[PARENT SELECT] CM self-heal already in progress  -  skipping duplicate spawn.");
          }
          parent = det;
        } else {
          VLOG_ERROR(kChainLogTarget,
                     "[PARENT SELECT] Consensus genesis hash {} (slot=0) does not match and chain is empty. Refusing to "
                     "produce blocks.",
                     ps_short(h));
          return Err(std::string("Consensus genesis mismatch with empty chain - skipping production (anti-fork)"));
        }
      }
    }
  }

  // Local-tip alignment.
  if (last != nullptr && parent != last->hash) {
    if (input.settings.allow_local_tip_fallback || bootstrap) {
      VLOG_WARN(kChainLogTarget,
                "[PARENT SELECT] Selected parent {} differs from local state tip {} (tip_index={}, tip_slot={}, "
                "finalized_slot={}, fallback_enabled={}); using local tip only in bootstrap/explicit fallback mode",
                ps_short(parent), ps_short(last->hash), last->index, last->slot, finalized_slot,
                input.settings.allow_local_tip_fallback);
      parent = last->hash;
    } else {
      VLOG_WARN(kChainLogTarget,
                "[PARENT SELECT] Selected parent {} differs from local state tip {} (tip_index={}, tip_slot={}, "
                "finalized_slot={}); skipping proposal until sync/fork-choice aligns the local canonical tip",
                ps_short(parent), ps_short(last->hash), last->index, last->slot, finalized_slot);
      claim_self_heal(SelfHealTask::parent_mismatch_rehydration);
      requests.blocks_behind = blocks_behind == 0 ? 1 : blocks_behind;
      return Err(fmt::format(
          "Selected parent {} differs from local canonical tip {} after finalization - waiting for sync repair", parent,
          last->hash));
    }
  }

  // Parent facts.
  VLOG_DEBUG(kChainLogTarget, "[PARENT SELECT] slot={} parent={} finalized_slot={} finalized_hash={} chain_len={}",
            input.slot, ps_short(parent), finalized_slot, finalized_hash.empty() ? "none" : ps_short(finalized_hash),
            chain.chain.size());
  ParentChoice choice;
  choice.hash = parent;
  const Block* parent_block = view.newest_with(parent);
  if (view.is_local(parent)) {
    choice.index = view.index_of(parent);
  } else {
    choice.index = last ? last->index : 0;
  }
  VLOG_DEBUG(kChainLogTarget, "[PARENT SELECT] parent_index={} from hash={}", choice.index, ps_short(parent));
  choice.slot = parent_block ? parent_block->slot : (last ? last->slot : 0);
  return choice;
}

Status check_parent_slot_guard(std::uint64_t slot, const ParentChoice& parent, std::optional<std::uint64_t> clock_slot,
                               std::optional<std::uint64_t>& raise_clock_to) {
  if (parent.slot == 0 || parent.slot < slot) return {};
  if (clock_slot && *clock_slot < parent.slot) raise_clock_to = parent.slot;
  VLOG_WARN(kChainLogTarget,
            "[PRODUCTION SLOT GUARD] Refusing to produce backward/non-advancing child: proposal_slot={} parent_slot={} "
            "parent={} trusted_runtime_floor={}",
            slot, parent.slot, ps_short(parent.hash), parent.slot);
  return Err(fmt::format("proposal slot {} is not above parent slot {}; runtime clock advanced to parent floor {}", slot,
                         parent.slot, parent.slot));
}

}  // namespace velta::blockchain::production
