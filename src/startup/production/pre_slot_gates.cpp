#include "startup/production/pre_slot_gates.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "blockchain/state/state_flags.hpp"
#include "metrics/metrics.hpp"
#include "runtime/timer.hpp"
#include "startup/production/production_rules.hpp"
#include "storage/account_commit_gate.hpp"
#include "sync/slot_clock.hpp"
#include "sync/sync_status.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"
#include "util/saturating.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/bft_status.hpp"

namespace velta::startup::production {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAutoSyncTarget = "velta_blockchain::auto_sync";

std::string_view pre_gate_short(std::string_view hash, std::size_t n = 8) { return hash.substr(0, std::min(n, hash.size())); }

bool sync_lease(const ProductionDeps& deps) {
  return deps.check_sync_lease ? deps.check_sync_lease() : sync::check_sync_lease();
}

std::uint64_t cm_finalized(const ProductionDeps& deps) {
  if (!deps.consensus_manager_finalized_slot) return 0;
  return deps.consensus_manager_finalized_slot().value_or(0);
}

void count_sync_gap_skip() {
  metrics::metric_cells().prod_sync_gap_skips_total.add();
  set_skip_reason(ProductionSkipReason::sync_gap);
}

// The stale-finality timer and the cluster-restart latch.
struct PreGateStaleState {
  std::mutex mutex;
  std::optional<std::uint64_t> last_latest;
  std::optional<Clock::time_point> since;
  bool reset_done = false;
};
PreGateStaleState& pre_gate_stale_state() {
  static PreGateStaleState state;
  return state;
}

}  // namespace

void reset_stale_finality_state() {
  auto& s = pre_gate_stale_state();
  std::lock_guard lock(s.mutex);
  s.last_latest.reset();
  s.since.reset();
  s.reset_done = false;
}

GateVerdict genesis_gate() {
  if (sync::genesis_time_reached()) return GateVerdict::pass;
  util::throttled_log("production_waiting_for_genesis", 30s, [](std::string_view suffix) {
    VLOG_INFO(kProductionTarget, "⏳ [GENESIS WAIT] Block production held until canonical genesis time{}", suffix);
  });
  return GateVerdict::skip;
}

runtime::Task<GateVerdict> emergency_resync_gate(const ProductionDeps& deps, std::uint64_t used_slot) {
  if (!blockchain::is_emergency_resync_requested()) co_return GateVerdict::pass;
  auto pause = [used_slot] {
    util::throttled_log("production_paused_emergency_resync", 5s, [used_slot](std::string_view suffix) {
      VLOG_WARN(kProductionTarget, "[PRODUCTION SAFETY] Slot {} paused while quorum-backed canonical repair is pending{}",
                used_slot, suffix);
    });
    return GateVerdict::wait_then_skip;
  };
  std::uint64_t finalized = 0;
  std::string finalized_hash;
  if (deps.chain) {
    auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, 2s);
    if (!guard) co_return pause();
    finalized = (*guard)->finalized_slot;
    if (auto it = (*guard)->finalized_hashes.find(finalized); it != (*guard)->finalized_hashes.end()) {
      finalized_hash = it->second;
    } else {
      for (auto b = (*guard)->chain.rbegin(); b != (*guard)->chain.rend(); ++b) {
        if (b->slot == finalized && !b->is_snapshot_stub) {
          finalized_hash = b->hash;
          break;
        }
      }
    }
  }
  auto canonical = [&](std::uint64_t slot, const std::string& hash) -> runtime::Task<bool> {
    if (!deps.checkpoint_is_local_canonical) co_return false;
    auto answer = co_await runtime::with_timeout(deps.checkpoint_is_local_canonical(slot, hash), 5s);
    co_return answer && *answer;
  };
  auto pending = deps.pending_quorum_checkpoint ? deps.pending_quorum_checkpoint() : std::nullopt;
  if (pending) {
    if (finalized < pending->slot) co_return pause();
    if (!co_await canonical(pending->slot, pending->hash)) co_return pause();
    if (deps.clear_pending_quorum_checkpoint) deps.clear_pending_quorum_checkpoint(pending->slot, pending->hash);
    if (!blockchain::EMERGENCY_RESYNC_REQUESTED.exchange(false)) co_return pause();
    VLOG_INFO(kAutoSyncTarget,
              "[QUORUM RESTORE] Production confirmed pending checkpoint {}:{} is already finalized and canonical; "
              "cleared stale repair latch",
              pending->slot, pre_gate_short(pending->hash));
    co_return GateVerdict::pass;
  }
  if (finalized_hash.empty() || !deps.checkpoint_signed_stake) co_return pause();
  auto stake = deps.checkpoint_signed_stake(finalized, finalized_hash);
  if (!stake) co_return pause();
  const bool is_canonical = co_await canonical(finalized, finalized_hash);
  if (!checkpoint_quorum_confirmed(storage::account_state_untrusted(), finalized, finalized_hash, stake->signed_stake,
                                   stake->total_stake, is_canonical)) {
    co_return pause();
  }
  if (!blockchain::EMERGENCY_RESYNC_REQUESTED.exchange(false)) co_return pause();
  VLOG_INFO(kAutoSyncTarget,
            "[QUORUM RESTORE] Cleared orphaned emergency latch at canonical signed checkpoint {}:{} (stake={}/{})",
            finalized, pre_gate_short(finalized_hash), stake->signed_stake, stake->total_stake);
  co_return GateVerdict::pass;
}

GateVerdict recovery_mode_gate(std::uint64_t used_slot, std::uint64_t iteration) {
  if (!util::recovery_mode_active()) return GateVerdict::pass;
  if (util::env_flag_enabled("VELTA_RECOVERY_ALLOW_PRODUCTION")) return GateVerdict::pass;
  if (iteration % 25 == 0) {
    VLOG_WARN(kProductionTarget,
              "[RECOVERY PRODUCTION GATE] VELTA_RECOVERY_MODE=1; suppressing block production for slot {} until "
              "recovery mode is cleared",
              used_slot);
  }
  count_sync_gap_skip();
  return GateVerdict::skip;
}

GateVerdict consensus_eligibility_gate(std::uint64_t used_slot, std::uint64_t iteration) {
  if (consensus_eligible()) return GateVerdict::pass;
  if (iteration % 25 == 0) {
    VLOG_WARN(kProductionTarget,
              "[CONSENSUS ELIGIBILITY GATE] Suppressing block production for slot {} until validator runtime has "
              "active consensus weight and trusted state",
              used_slot);
  }
  metrics::metric_cells().prod_sync_gap_skips_total.add();
  set_skip_reason(ProductionSkipReason::consensus_eligibility);
  return GateVerdict::skip;
}

runtime::Task<void> zombie_repair_gate(const ProductionDeps& deps) {
  if (sync_lease(deps)) {
    VLOG_DEBUG(kProductionTarget, "[FIX-STALL] Skipping — sync in progress");
    co_return;
  }
  if (metrics::metric_cells().cached_block_height.load() != 0 || !deps.chain) co_return;
  {
    auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, 500ms);
    if (!guard) {
      VLOG_WARN(kProductionTarget, "[FIX-STALL] Read lock timed out (500ms) — skipping health check");
      co_return;
    }
    if (!(*guard)->latest_block_hash.empty()) co_return;
  }
  VLOG_ERROR(kProductionTarget, "[FIX-STALL] latest_block_hash is EMPTY — node is in zombie state! Attempting recovery...");
  bool repaired = false;
  {
    auto guard = co_await runtime::write_lock_with_timeout(*deps.chain, 5s);
    if (!guard) {
      VLOG_WARN(kProductionTarget, "[FIX-STALL] Write lock timeout (5s) for zombie recovery — skipping");
    } else if (!(*guard)->latest_block_hash.empty()) {
      repaired = true;
    } else if (!(*guard)->chain.empty()) {
      const auto& last = (*guard)->chain.back();
      (*guard)->latest_block_hash = last.hash;
      VLOG_INFO(kProductionTarget, "[FIX-STALL] Restored latest_block_hash to {} (block #{})", pre_gate_short(last.hash, 16),
                last.index);
      repaired = true;
    }
  }
  if (repaired) co_return;
  VLOG_WARN(kProductionTarget, "[FIX-STALL] Chain is empty — attempting genesis block creation");
  if (!deps.build_genesis_block) co_return;
  auto genesis = deps.build_genesis_block();
  if (!genesis) {
    VLOG_ERROR(kProductionTarget, "[FIX-STALL] Genesis creation failed: {}. Node may remain stalled until next sync cycle.",
               genesis.error());
    co_return;
  }
  auto guard = co_await runtime::write_lock_with_timeout(*deps.chain, 5s);
  if (!guard) {
    VLOG_WARN(kProductionTarget, "[FIX-STALL] Write lock timeout (5s) for genesis creation — skipping");
    co_return;
  }
  auto& chain = **guard;
  if (!chain.latest_block_hash.empty() || !chain.chain.empty()) co_return;
  chain.latest_block_hash = genesis->hash;
  chain.index_block_hash(genesis->hash, genesis->index);
  chain.slot_positions[genesis->slot] = 0;
  chain.chain.push_back(std::move(*genesis));
  VLOG_INFO(kProductionTarget, "[FIX-STALL] Genesis block created — node recovered from zombie state");
}

runtime::Task<GateVerdict> sync_gap_gates(const ProductionDeps& deps, std::uint64_t used_slot) {
  auto& cells = metrics::metric_cells();
  const std::uint64_t threshold = env_u64_opt("SYNC_PRODUCTION_BLOCKS_BEHIND_LIMIT")
                                      .value_or(env_u64("SYNC_ACTIVE_PRODUCTION_BLOCKS_BEHIND_LIMIT", 200));
  const std::uint64_t active_limit = env_u64("SYNC_ACTIVE_PRODUCTION_BLOCKS_BEHIND_LIMIT", 0);
  const std::uint64_t stall_secs = env_u64("SYNC_GATE_STALL_SECS", 30);
  const std::uint64_t lag_limit = env_u64("SYNC_ACTIVE_PRODUCTION_SLOT_LAG_LIMIT", 256);

  // G6: sync gap.
  const bool sync_active = sync_lease(deps);
  const std::uint64_t blocks_behind = sync::sync_blocks_behind();
  std::uint64_t local_tip = 0;
  if (deps.chain) {
    if (auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, 500ms); guard && !(*guard)->chain.empty()) {
      local_tip = (*guard)->chain.back().slot;
    }
  }
  const std::uint64_t slot_lag = used_slot > local_tip ? used_slot - local_tip : 0;
  const auto [peer_tip, peer_finalized] = rejoin_observation();
  const std::uint64_t peer_target = std::max(peer_tip, peer_finalized);
  const std::uint64_t peer_gap = peer_target > local_tip ? peer_target - local_tip : 0;
  std::uint64_t backlog = blocks_behind;
  bool stalled = false;
  if (blocks_behind != 0 && peer_target > 0 && peer_target <= local_tip) {
    VLOG_WARN(kProductionTarget,
              "[SYNC GAP] Clearing production backlog marker: blocks_behind={} but quorum peer target is not ahead "
              "(local_tip={}, peer_tip={}, peer_finalized={}, wall_slot={})",
              blocks_behind, local_tip, peer_tip, peer_finalized, used_slot);
    sync::set_sync_blocks_behind(0);
    backlog = 0;
  } else {
    stalled = backlog > active_limit ? sync_backlog_stalled(stall_secs) : false;
  }
  auto skip = [] {
    count_sync_gap_skip();
    return GateVerdict::skip;
  };
  if (peer_target != 0 && peer_gap > lag_limit) {
    VLOG_WARN(kProductionTarget,
              "[SYNC GAP] Materialized canonical tip slot {} is {} slots behind observed peer target slot {} "
              "(peer_tip={}, peer_finalized={}, wall_slot={}, limit {}, blocks_behind={}, sync_active={}) -- yielding "
              "production until replay catches up",
              local_tip, peer_gap, peer_target, peer_tip, peer_finalized, used_slot, lag_limit, backlog, sync_active);
    co_return skip();
  }
  if (peer_target > local_tip && backlog != 0 && slot_lag > lag_limit && !stalled) {
    VLOG_WARN(kProductionTarget,
              "[SYNC GAP] Materialized canonical tip slot {} is {} slots behind current slot {} while replay has {} "
              "blocks pending (limit {}, peer_ahead=true) -- yielding production until replay catches up",
              local_tip, slot_lag, used_slot, backlog, lag_limit);
    co_return skip();
  }
  const bool historical = local_tip != 0 && slot_lag <= lag_limit && backlog < 51;
  if (sync_active) {
    if (peer_target > local_tip && backlog > active_limit && !stalled) {
      VLOG_WARN(kProductionTarget,
                "[SYNC GAP] Sync repair active and {} blocks behind (active limit {}) -- yielding production for slot "
                "{} until canonical parents materialize",
                backlog, active_limit, used_slot);
      co_return skip();
    }
    if (backlog > active_limit && stalled) {
      VLOG_WARN(kProductionTarget,
                "[SYNC GAP] Sync repair still reports {} blocks behind, but the counter is stuck for >{}s; allowing "
                "parent/finality gates to decide slot {}",
                backlog, stall_secs, used_slot);
    } else if (backlog > active_limit) {
      VLOG_WARN(kProductionTarget,
                "[SYNC GAP] Sync repair reports {} blocks behind, but quorum materialized tip is not ahead "
                "(local_tip={}, peer_tip={}, peer_finalized={}); allowing parent/finality gates to decide slot {}",
                backlog, local_tip, peer_tip, peer_finalized, used_slot);
    }
  }
  const bool over = backlog > threshold;
  const bool excused = historical ? (stalled || !sync_active) : stalled;
  if (peer_target > local_tip && over && !excused) {
    VLOG_WARN(kProductionTarget, "[SYNC GAP] {} blocks behind (threshold {}, sync_active={}) -- yielding production for slot {}",
              backlog, threshold, sync_active, used_slot);
    co_return skip();
  }
  if (over) {
    VLOG_INFO(kProductionTarget,
              "[SYNC GAP] {} blocks behind, but lag appears historical-only (live tip slot {} is {} slots behind "
              "current {}; limit={}, block-gap<=50). Allowing production while background sync continues",
              backlog, local_tip, slot_lag, used_slot, lag_limit);
  }

  // G7: effective latest slot and finality.
  std::optional<std::uint64_t> effective;
  if (sync_active) {
    if (backlog <= active_limit) {
      VLOG_DEBUG(kProductionTarget,
                 "[SYNC GAP] Sync status check active with {} blocks behind (active limit {}) -- production may continue",
                 backlog, active_limit);
    }
  } else {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> chain_view;  // (tip, commit cursor)
    if (deps.chain) {
      if (auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, 500ms)) {
        chain_view.emplace((*guard)->chain.empty() ? 0 : (*guard)->chain.back().slot, (*guard)->current_slot);
      }
    } else {
      chain_view.emplace(0, 0);
    }
    std::optional<std::uint64_t> db_tip;
    if (deps.latest_stored_block) {
      if (auto block = deps.latest_stored_block()) db_tip = block->slot;
    }
    if (chain_view) {
      const auto [chain_tip, commit_cursor] = *chain_view;
      const std::uint64_t value = std::max(chain_tip, db_tip.value_or(0));
      if (chain_tip < value) {
        VLOG_WARN(kProductionTarget,
                  "[SYNC GAP] In-memory chain tip {} is behind effective latest slot {} (db_tip={}); using effective value",
                  chain_tip, value, db_tip.value_or(0));
      }
      if (value + 32 < commit_cursor) {
        VLOG_DEBUG(kProductionTarget,
                   "[SYNC GAP] Commit cursor {} ahead of materialized latest slot {} (chain/db). Ignoring cursor for gap "
                   "checks.",
                   commit_cursor, value);
      }
      cells.local_latest_slot.store(value);
      effective = value;
    } else if (db_tip) {
      VLOG_WARN(kProductionTarget,
                "[SYNC GAP] Read lock timed out (500ms); DB latest slot is {}, but bypassing advisory gap check", *db_tip);
    } else {
      VLOG_WARN(kProductionTarget, "[SYNC GAP] Read lock timed out (500ms) and DB tip unavailable -- bypassing sync gap check");
    }
  }
  const std::uint64_t finalized = cm_finalized(deps);

  // G8: stale finality after a cluster restart.
  if (sync_active || !effective || !(*effective + 2000 < finalized)) co_return GateVerdict::pass;
  auto& stale_state = pre_gate_stale_state();
  std::uint64_t stale_secs = 0;
  bool reset_done = false;
  const auto now = runtime::now(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(stale_state.mutex);
    const auto previous = std::exchange(stale_state.last_latest, *effective);
    if (!previous || *previous == *effective) {
      if (!stale_state.since) stale_state.since = now;
      stale_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *stale_state.since).count());
    } else {
      stale_state.since = now;
    }
    reset_done = stale_state.reset_done;
  }
  const bool allow_reset = util::env_flag_enabled_or_on("VELTA_AUTO_RESET_STALE_FINALITY") || util::recovery_mode_active();
  if (reset_done) co_return GateVerdict::pass;
  const std::uint64_t used_plus = util::saturating_add(used_slot, 2000);
  if (used_plus < finalized && allow_reset && stale_secs > 60) {
    VLOG_WARN(kProductionTarget,
              "[CLUSTER RESTART] finalized_slot={} is STALE — latest_slot={} hasn't advanced in {}s. Resetting to allow "
              "production.",
              finalized, *effective, stale_secs);
    if (auto engine = vornic::global_bft_engine()) {
      if (auto guard = co_await runtime::read_lock_with_timeout(*engine, 500ms)) {
        // The engine's inner locks guard themselves; its read lock only keeps it in place.
        auto& engine_ref = const_cast<vornic::VornicBft&>(**guard);
        if (auto fin = co_await runtime::write_lock_with_timeout(engine_ref.finalized_slot, 500ms)) **fin = *effective;
      }
    }
    {
      std::lock_guard lock(stale_state.mutex);
      stale_state.reset_done = true;
    }
    VLOG_INFO(kProductionTarget, "[CLUSTER RESTART] Finalized slot reset complete. Resuming block production.");
    co_return GateVerdict::pass;
  }
  cells.finalized_slot_at_production.store(finalized);
  cells.local_latest_slot.store(*effective);
  if (stale_secs <= 60) {
    VLOG_WARN(kProductionTarget,
              "[SYNC GAP] Skipping block production for slot {} — still catching up (latest_slot={}, finalized={}, "
              "gap_age={}s)",
              used_slot, *effective, finalized, stale_secs);
    co_return skip();
  }
  VLOG_WARN(kProductionTarget,
            "[SYNC GAP] local_latest_slot={} is stale and finalized_slot={} is plausible for current_slot={}; allowing "
            "cautious production to break prolonged sync-gap stall",
            *effective, finalized, used_slot);
  set_skip_reason(ProductionSkipReason::none);
  co_return GateVerdict::pass;
}

}  // namespace velta::startup::production
