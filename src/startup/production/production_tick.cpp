#include "startup/production/production_tick.hpp"

#include <chrono>

#include "metrics/metrics.hpp"
#include "metrics/production_counters.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "startup/production/leader_forward_hand_off.hpp"
#include "startup/production/production_rules.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/shutdown_gate.hpp"
#include "vornic/leader.hpp"

namespace velta::startup::production {

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kLeaderGateWindow = 8;
constexpr std::uint64_t kLeaderDesyncThreshold = 2000;

std::string_view tick_prefix(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

std::string tick_optional(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

std::string tick_validator_list(std::span<const genesis::ValidatorInfo> validators) {
  std::string out = "[";
  for (std::size_t i = 0; i < validators.size(); ++i) {
    if (i != 0) out += ", ";
    out += util::base58_encode(validators[i].public_key) + ":" + std::to_string(validators[i].stake);
  }
  return out + "]";
}

struct TickParent {
  std::string hash;
  std::uint64_t index = 0;
};

// The parent information: the chain's last block, else the stored latest block within the
// staleness limit. Nothing when the slot must be yielded.
runtime::Task<std::optional<TickParent>> tick_parent_info(const ProductionDeps& deps, std::uint64_t slot) {
  VLOG_DEBUG(kProductionTarget, "[MAIN LOOP] Acquiring blockchain lock for parent info...");
  const auto started = std::chrono::steady_clock::now();
  auto from_chain = [](const blockchain::Blockchain& chain) {
    if (chain.chain.empty()) return TickParent{std::string(64, '0'), 0};
    return TickParent{chain.chain.back().hash, chain.chain.back().index};
  };
  std::optional<TickParent> parent;
  if (!deps.chain) {
    parent = TickParent{std::string(64, '0'), 0};
  } else if (auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, 2s)) {
    parent = from_chain(**guard);
  } else if (auto again = deps.chain->try_read()) {
    parent = from_chain(**again);
    if (!(*again)->chain.empty()) {
      const auto& last = (*again)->chain.back();
      VLOG_WARN(kProductionTarget,
                "[BLOCK PRODUCTION] Blockchain read timed out (2s) but try_read recovered parent index={} slot={} hash={}",
                last.index, last.slot, tick_prefix(last.hash, 8));
    }
  } else {
    auto candidate = deps.latest_stored_block ? deps.latest_stored_block() : std::nullopt;
    auto& cells = metrics::metric_cells();
    if (!candidate) {
      VLOG_WARN(kProductionTarget,
                "[BLOCK PRODUCTION] Blockchain read lock timeout (2s) and DB parent unavailable -- skipping slot {}", slot);
      cells.prod_sync_gap_skips_total.add();
      set_skip_reason(ProductionSkipReason::sync_gap);
      co_return std::nullopt;
    }
    const std::uint64_t max_staleness = env_u64("PROD_DB_PARENT_MAX_STALENESS_SLOTS", 50'000);
    const std::uint64_t cached = cells.local_latest_slot.load();
    const std::uint64_t effective_parent_slot = std::max(candidate->slot, cached);
    const std::uint64_t staleness = slot > effective_parent_slot ? slot - effective_parent_slot : 0;
    if (staleness > max_staleness) {
      VLOG_WARN(kProductionTarget,
                "[BLOCK PRODUCTION] Blockchain read lock timeout (2s) and DB parent is stale by {} slots "
                "(effective_parent_slot={}, db_slot={}, cached_slot={}, current_slot={}, max_staleness={}) -- yielding "
                "production",
                staleness, effective_parent_slot, candidate->slot, cached, slot, max_staleness);
      cells.prod_sync_gap_skips_total.add();
      set_skip_reason(ProductionSkipReason::sync_gap);
      co_return std::nullopt;
    }
    VLOG_WARN(kProductionTarget,
              "[BLOCK PRODUCTION] Blockchain read lock timeout (2s) for parent info; using DB/latest parent index={} "
              "slot={} hash={}",
              candidate->index, candidate->slot, tick_prefix(candidate->hash, 8));
    parent = TickParent{candidate->hash, candidate->index};
  }
  VLOG_DEBUG(kProductionTarget, "[MAIN LOOP] Blockchain lock acquired in {}ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return parent;
}

enum class TickProposedCheck { proceed, skip };

// The already-proposed check: this node's own proposed-slot set first (a slot found there is
// proposed whatever PROPOSED_BLOCKS says), then PROPOSED_BLOCKS within 200 ms.
runtime::Task<TickProposedCheck> tick_already_proposed(ProductionTickState& state, std::uint64_t slot,
                                                        const std::optional<std::string>& leader_text,
                                                        bool& already_proposed) {
  const auto& deps = state.deps;
  bool skip = false;
  if (deps.slot_already_proposed && deps.slot_already_proposed(slot)) {
    already_proposed = true;
    skip = true;
  } else if (auto guard = co_await runtime::read_lock_with_timeout(storage::PROPOSED_BLOCKS(), 200ms)) {
    auto it = (*guard)->find(slot);
    if (it != (*guard)->end()) {
      const auto& blocks = it->second;
      auto by = [&](const std::string& who) {
        return std::any_of(blocks.begin(), blocks.end(), [&](const blockchain::Block& b) { return b.validator == who; });
      };
      if (by(deps.node_id)) {
        already_proposed = true;
        skip = true;
      } else if (leader_text && by(*leader_text)) {
        VLOG_INFO(kProductionTarget, "[FIX-11] Slot {} already has proposal from scheduled leader {}. Deferring.", slot,
                  tick_prefix(*leader_text, 12));
        skip = true;
      } else if (!blocks.empty()) {
        VLOG_DEBUG(kProductionTarget, "[BLOCK PRODUCTION] Slot {} has {} non-leader proposals. Producing as scheduled leader.",
                   slot, blocks.size());
      }
    }
  } else {
    VLOG_WARN(kProductionTarget, "[BLOCK PRODUCTION] PROPOSED_BLOCKS lock timed out - assuming not proposed");
  }
  if (!skip) co_return TickProposedCheck::proceed;
  metrics::prod_already_proposed_skips().add();
  bool first = true;
  if (already_proposed) {
    std::lock_guard lock(state.already_proposed_log_mutex);
    first = state.already_proposed_log_throttle.insert(slot).second;
  }
  if (first) {
    VLOG_DEBUG(kProductionTarget, "[MAIN TASK DEBUG] Already proposed block for slot {}. Skipping.", slot);
    VLOG_INFO(kProductionTarget, "Already proposed block for slot {}. Skipping.", slot);
  } else {
    VLOG_TRACE(kProductionTarget, "(suppressed repeat) Already proposed block for slot {}", slot);
  }
  co_return TickProposedCheck::skip;
}

}  // namespace

runtime::Task<std::optional<vornic::ValidatorSnapshotSubscriber>> subscribe_production_snapshots(
    const ProductionDeps& deps) {
  if (auto channel = vornic::validator_snapshot_slot().channel()) co_return channel->subscribe();
  if (!deps.validator_set) co_return std::nullopt;
  vornic::SharedValidatorSnapshot snapshot;
  {
    auto set = co_await deps.validator_set->read();
    snapshot = vornic::build_validator_snapshot(*set);
  }
  co_return vornic::watch_validator_snapshot(std::move(snapshot));
}

runtime::Task<Result<void, std::string>> block_production_tick(ProductionTickState& state, std::uint64_t slot,
                                                               bool& already_proposed) {
  const auto& deps = state.deps;
  auto& cells = metrics::metric_cells();
  if (!state.subscribed) {
    if (auto subscriber = co_await subscribe_production_snapshots(deps)) state.snapshots.emplace(std::move(*subscriber));
    state.subscribed = true;
  }

  // 1. Snapshot.
  VLOG_DEBUG(kProductionTarget, "[BLOCK PRODUCTION DEBUG] Fetching validator snapshot...");
  vornic::SharedValidatorSnapshot snapshot = state.snapshots ? state.snapshots->borrow() : nullptr;
  if (!snapshot) {
    VLOG_ERROR(kProductionTarget, "[BLOCK PRODUCTION] Validator snapshot channel closed");
    co_return Err(std::string("validator snapshot channel closed"));
  }
  VLOG_DEBUG(kProductionTarget, "[BLOCK PRODUCTION DEBUG] Channel OK, borrowing snapshot...");
  VLOG_DEBUG(kProductionTarget, "[BLOCK PRODUCTION DEBUG] Snapshot borrowed successfully");
  static const std::vector<genesis::ValidatorInfo> kNoValidators;
  const auto& validators = snapshot->validators ? *snapshot->validators : kNoValidators;

  // 2. Counts.
  std::uint64_t consensus_count = 0;
  std::uint64_t total_stake = 0;
  for (const auto& v : validators) {
    if (staking::is_consensus_eligible(v)) {
      ++consensus_count;
      total_stake += v.stake;
    }
  }
  VLOG_DEBUG(kProductionTarget, "[BLOCK PRODUCTION DEBUG] Snapshot data extracted: {} validators", validators.size());
  VLOG_DEBUG(kProductionTarget, "[BLOCK PRODUCTION DEBUG] Slot: {}, Validator Set Size: {} (epoch={}, total_stake={})", slot,
            validators.size(), snapshot->epoch, total_stake);
  VLOG_DEBUG(kProductionTarget, "[VALIDATOR DEBUG] My pubkey: {}", deps.node_id);
  VLOG_DEBUG(kProductionTarget, "[VALIDATOR DEBUG] All validators in set:");
  for (std::size_t i = 0; i < validators.size(); ++i) {
    const auto& v = validators[i];
    VLOG_DEBUG(kProductionTarget, "[{}] pubkey: {}, stake: {}, online: {}, consensus_eligible: {}", i,
              util::base58_encode(v.public_key), v.stake, v.is_online, staking::is_consensus_eligible(v));
  }

  // 3. Empty snapshot.
  if (validators.empty()) {
    if (slot % 10 == 0) {
      VLOG_WARN(kProductionTarget,
                "[CRITICAL] Validator set empty at slot {} – waiting for initial refresh before leader selection", slot);
    }
    co_await runtime::sleep(50ms);
    co_return Result<void, std::string>{};
  }
  VLOG_DEBUG(kProductionTarget, "VALIDATOR SET DEBUG - Slot: {}, Total validators: {}, Validators: {}", slot,
            validators.size(), tick_validator_list(validators));

  // 4. Eligible list and own entry.
  std::vector<genesis::ValidatorInfo> eligible;
  for (const auto& v : validators) {
    if (staking::is_consensus_eligible(v)) eligible.push_back(v);
  }
  VLOG_DEBUG(kProductionTarget, "ELIGIBLE VALIDATORS - Count: {}, Details: {}", eligible.size(), tick_validator_list(eligible));
  const std::string my_key_text = util::base58_encode(deps.my_key);
  std::uint64_t my_consensus_stake = 0;
  for (const auto& v : validators) {
    if (v.public_key == deps.my_key) {
      my_consensus_stake = staking::is_consensus_eligible(v) ? v.stake : 0;
      break;
    }
  }

  // 5. Heartbeat line.
  const std::uint64_t pipeline_tx = deps.pending_transactions ? deps.pending_transactions() : 0;
  if (slot % 50 == 0) {
    VLOG_INFO(kProductionTarget, "[BLOCK PRODUCER HEARTBEAT] slot={} validators={} eligible={} me={} pipeline_tx={}", slot,
              consensus_count, eligible.size(), my_key_text, pipeline_tx);
  }

  // 6. Leader decision.
  VLOG_DEBUG(kProductionTarget, "[LEADER TRACE] Pre-branch slot={}, validator_count={}, consensus_validator_count={}, me={}",
            slot, validators.size(), consensus_count, my_key_text);
  VLOG_DEBUG(kProductionTarget, "[MAIN LOOP] Checking leader for slot {} (poh={})", slot, slot);
  std::uint64_t active_consensus_total = 0;
  for (const auto& v : validators) {
    if (staking::is_consensus_eligible(v) && v.is_online) ++active_consensus_total;
  }
  const auto decision = vornic::select_leader_for_slot(slot, validators, deps.my_key);
  bool is_leader = decision.is_self;
  const std::optional<std::string> leader_text =
      decision.leader ? std::optional(util::base58_encode(*decision.leader)) : std::nullopt;
  const auto strategy = vornic::leader_mode_text(decision.mode);
  VLOG_DEBUG(kProductionTarget,
            "[MAIN LOOP] [LEADER DECISION] slot={} strategy={} leader={} me={} elig={} total={} consensus_total={} "
            "active_consensus_total={} designated_idx={} my_idx={}",
            slot, strategy, leader_text.value_or("<none>"), my_key_text, decision.eligible_count, decision.total_count,
            consensus_count, active_consensus_total, tick_optional(decision.leader_index), tick_optional(decision.self_index));
  if (slot % 50 == 0) {
    VLOG_INFO(kProductionTarget, "[VALIDATOR SNAPSHOT] Slot {}: {} validators in memory", slot, validators.size());
    for (std::size_t i = 0; i < validators.size(); ++i) {
      const auto& v = validators[i];
      VLOG_INFO(kProductionTarget, "[{}] Validator: {} | Stake: {} | Online: {} | Auto: {}", i,
                tick_prefix(util::base58_encode(v.public_key), 12), v.stake, v.is_online, v.auto_stake_assigned);
    }
  }

  // 7. Leader gate over the first slots after start, with three or more consensus validators.
  if (consensus_count > 2) {
    if (state.leader_gate_first_slot == 0) state.leader_gate_first_slot = slot;
    const std::uint64_t first = state.leader_gate_first_slot;
    const std::uint64_t offset = slot > first ? slot - first : 0;
    if (first != 0 && offset <= kLeaderGateWindow) {
      std::uint64_t non_self = 0;
      std::uint64_t non_self_with_stake = 0;
      for (const auto& v : validators) {
        if (v.public_key == deps.my_key) continue;
        ++non_self;
        if (staking::is_consensus_eligible(v)) ++non_self_with_stake;
      }
      if (decision.leader && *decision.leader == deps.my_key) {
        const std::uint64_t peer_fin = cells.peer_finalized_slot.load();
        const std::uint64_t local_fin =
            deps.consensus_manager_finalized_slot ? deps.consensus_manager_finalized_slot().value_or(0) : 0;
        if (peer_fin > local_fin + kLeaderDesyncThreshold) {
          VLOG_WARN(kProductionTarget,
                    "[LEADER SKIP] Scheduled leader for slot {} but desynchronized! local finalized_slot={}, peer "
                    "finalized_slot={} (threshold {}). Skipping to SYNC.",
                    slot, local_fin, peer_fin, kLeaderDesyncThreshold);
          is_leader = false;
        } else {
          VLOG_DEBUG(kProductionTarget, "[LEADER GATE] Scheduled leader proceeding (slot {})", slot);
        }
      } else if (non_self_with_stake > 0) {
        VLOG_INFO(kProductionTarget,
                  "[LEADER GATE] Passed: non_self_validators={}, non_self_with_stake={}, proceeding with leadership "
                  "evaluation",
                  non_self, non_self_with_stake);
      } else {
        VLOG_WARN(kProductionTarget,
                  "[LEADER GATE] Suppressing leadership at slot {} (window={}, non_self_validators={}, "
                  "non_self_with_stake={}, dev_allow_zero={}, total_in_snapshot={})",
                  slot, kLeaderGateWindow, non_self, non_self_with_stake, false, validators.size());
        is_leader = false;
      }
    }
  }

  // 8. Decision trace.
  VLOG_DEBUG(kProductionTarget,
            "[LEADER TRACE] Decision slot={} is_leader={} validator_count={} consensus_validator_count={} "
            "force_override={}",
            slot, is_leader, validators.size(), consensus_count, false);
  cells.prod_is_leader.store(is_leader ? 1 : 0);
  if (!is_leader) {
    cells.prod_not_leader_skips_total.add();
    set_skip_reason(ProductionSkipReason::not_leader);
    VLOG_DEBUG(kProductionTarget, "[LEADER SELECTION] NOT leader for slot {} (strategy={})", slot, strategy);
  } else {
    VLOG_DEBUG(kProductionTarget, "[LEADER SELECTION] I am leader for slot {} (strategy={})", slot, strategy);
  }

  // 9. Forwarding hand-off.
  leader_schedule_hand_off(slot, decision, validators, deps.my_key);

  // 10. Not leader.
  if (!is_leader) co_return Result<void, std::string>{};

  // 11. Identity check.
  VLOG_DEBUG(kProductionTarget, "[MAIN TASK DEBUG] Leader check passed for slot {}, about to check already_proposed", slot);
  VLOG_DEBUG(kProductionTarget, "[MAIN TASK DEBUG] My pubkey: {}, Total validators: {}, Consensus validators: {}",
             deps.node_id, validators.size(), consensus_count);
  if (!leader_text || *leader_text != deps.node_id) {
    VLOG_DEBUG(kProductionTarget, "[FIX-13v2] Slot {}: I am NOT the scheduled leader (leader={}). Skipping.", slot,
               leader_text ? std::string(tick_prefix(*leader_text, 12)) : std::string("?"));
    co_return Result<void, std::string>{};
  }

  // 12. Already proposed.
  if (co_await tick_already_proposed(state, slot, leader_text, already_proposed) == TickProposedCheck::skip) {
    co_return Result<void, std::string>{};
  }
  VLOG_DEBUG(kProductionTarget, "[MAIN TASK DEBUG] No existing proposal for slot {}, proceeding with block creation", slot);
  if (pipeline_tx > 0) {
    VLOG_DEBUG(kProductionTarget, "Mining block for slot {} with {} pending transactions", slot, pipeline_tx);
  } else {
    VLOG_DEBUG(kProductionTarget, "Creating empty block for slot {} to maintain network consensus", slot);
  }

  // 13. Parent information.
  auto parent = co_await tick_parent_info(deps, slot);
  if (!parent) co_return Result<void, std::string>{};

  // 14. Consensus gates.
  ConsensusGateInputs inputs{slot, validators, consensus_count, my_consensus_stake, my_key_text};
  const auto verdict = co_await run_consensus_gates(state, inputs);
  if (verdict.blocked) {
    cells.prod_gating_blocked_total.add();
    set_skip_reason(ProductionSkipReason::gating_blocked);
    cells.missed_slots_total.add();
    if (verdict.finalization_lag_objected) cells.prod_finalization_lag_blocked_total.add();
    VLOG_WARN(kProductionTarget, "[CONSENSUS GATING] Deferring block proposal for slot {}: {}", slot, verdict.reason);
    co_return Result<void, std::string>{};
  }
  VLOG_DEBUG(kProductionTarget, "[SYNC CHECK] Node ready - proceeding with block proposal");

  // The proposal, never once the shutdown has begun.
  auto pass = util::node_shutdown_gate().enter();
  if (!pass) co_return Result<void, std::string>{};
  VLOG_DEBUG(kProductionTarget, "[MAIN TASK DEBUG] About to call create_proposed_block_and_broadcast for slot {}", slot);
  VLOG_DEBUG(kProductionTarget, "[BLOCK PROPOSAL] Starting block creation for slot {} - My pubkey: {}", slot, deps.node_id);
  VLOG_DEBUG(kProductionTarget, "[BLOCK PROPOSAL] Parent hash: {}, Last index: {}", parent->hash, parent->index);
  Result<blockchain::Block, std::string> proposed = Err(std::string("block generation is not connected"));
  if (deps.create_proposed_block_and_broadcast) proposed = co_await deps.create_proposed_block_and_broadcast(slot);
  if (proposed) {
    VLOG_DEBUG(kProductionTarget, "[BLOCK PROPOSAL SUCCESS] Mined and broadcasted block #{} for slot {} - Hash: {}",
               proposed->index, slot, proposed->hash);
    cells.prod_blocks_produced_total.add();
    set_skip_reason(ProductionSkipReason::none);
  } else {
    VLOG_ERROR(kProductionTarget, "[BLOCK PROPOSAL FAILED] Failed to mine block for slot {}: {}", slot, proposed.error());
    cells.prod_blocks_failed_total.add();
    set_skip_reason(ProductionSkipReason::production_error);
    cells.missed_slots_total.add();
    VLOG_ERROR(kProductionTarget, "[BLOCK PROPOSAL FAILED] My pubkey: {}, Parent: {}, Consensus validator count: {}",
               deps.node_id, parent->hash, consensus_count);
  }
  co_return Result<void, std::string>{};
}

}  // namespace velta::startup::production
