// The consensus gates of a proposal: validator peers, staked discovery, sync backlog,
// finalization inputs, the rejoin guard, peer finality, finalization lag, production safety,
// parent attestation, degraded mode and the one-child rule.
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>

#include "consensus/vote_actor.hpp"
#include "metrics/metrics.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "startup/production/production_rules.hpp"
#include "startup/production/production_task.hpp"
#include "startup/production/production_tick.hpp"
#include "sync/slot_clock.hpp"
#include "sync/sync_status.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"
#include "util/saturating.hpp"
#include "validator/node_accessors.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/bft_status.hpp"

namespace velta::startup::production {

using namespace std::chrono_literals;

namespace {

std::uint64_t gate_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::string_view gate_short(std::string_view hash) { return hash.substr(0, std::min<std::size_t>(8, hash.size())); }

std::uint32_t gate_u32_setting(const char* first, const char* second) {
  const char* name = util::env_text(first) ? first : second;
  if (!util::env_text(name)) return 2;
  return util::env_unsigned<std::uint32_t>(name, 2);
}

// Off only for "false", "no" or "0" in any case, untrimmed.
bool gate_switch_default_on_untrimmed(const char* name) {
  auto text = util::env_text(name);
  if (!text) return true;
  return !(util::equals_ignore_ascii_case(*text, "false") || util::equals_ignore_ascii_case(*text, "no") || *text == "0");
}

// On for "true", "yes" or "1" in any case, untrimmed.
bool gate_switch_on_untrimmed(const char* name) {
  auto text = util::env_text(name);
  return text && (util::equals_ignore_ascii_case(*text, "true") || util::equals_ignore_ascii_case(*text, "yes") || *text == "1");
}

void gate_object(ConsensusGateVerdict& v, std::string reason) {
  v.blocked = true;
  ++v.objections;
  if (!v.reason.empty()) v.reason += ", ";
  v.reason += reason;
}

struct GateChainTip {
  std::uint64_t finalized = 0;
  std::uint64_t tip_slot = 0;
  std::uint64_t tip_height = 0;
  std::string tip_hash;
  bool empty = true;
};

runtime::Task<std::optional<GateChainTip>> gate_read_tip(const ProductionDeps& deps, runtime::Duration limit) {
  if (!deps.chain) co_return GateChainTip{};
  auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, limit);
  if (!guard) co_return std::nullopt;
  GateChainTip tip;
  tip.finalized = (*guard)->finalized_slot;
  if (!(*guard)->chain.empty()) {
    const auto& last = (*guard)->chain.back();
    tip = GateChainTip{tip.finalized, last.slot, last.index, last.hash, false};
  }
  co_return tip;
}

// The hash of the chain block at `slot`, searched from the tip back; none on time-out.
runtime::Task<std::optional<std::string>> gate_hash_at(const ProductionDeps& deps, std::uint64_t slot) {
  if (!deps.chain) co_return std::nullopt;
  auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, 250ms);
  if (!guard) co_return std::nullopt;
  for (auto it = (*guard)->chain.rbegin(); it != (*guard)->chain.rend(); ++it) {
    if (it->slot == slot) co_return it->hash;
  }
  co_return std::nullopt;
}

// The BFT engine's finalized slot within `limit` (0 without an engine or on time-out).
runtime::Task<std::optional<std::uint64_t>> gate_bft_finalized(runtime::Duration limit) {
  auto engine = vornic::global_bft_engine();
  if (!engine) co_return std::uint64_t{0};
  auto guard = co_await runtime::read_lock_with_timeout(*engine, limit);
  if (!guard) co_return std::nullopt;
  // The engine's inner locks guard themselves; its read lock only keeps it in place.
  auto& engine_ref = const_cast<vornic::VornicBft&>(**guard);
  auto fin = co_await runtime::read_lock_with_timeout(engine_ref.finalized_slot, limit);
  if (!fin) co_return std::nullopt;
  co_return **fin;
}

std::uint64_t gate_cm_finalized(const ProductionDeps& deps) {
  return deps.consensus_manager_finalized_slot ? deps.consensus_manager_finalized_slot().value_or(0) : 0;
}

}  // namespace

runtime::Task<ConsensusGateVerdict> run_consensus_gates(ProductionTickState& state, const ConsensusGateInputs& in) {
  const auto& deps = state.deps;
  auto& cells = metrics::metric_cells();
  ConsensusGateVerdict verdict;
  const std::uint64_t slot = in.slot;
  const bool staked = in.my_consensus_stake != 0;
  std::uint64_t total_stake = 0;
  for (const auto& v : in.validators) {
    if (staking::stake_is_consensus_eligible(v.stake)) total_stake += v.stake;
  }
  const std::uint64_t threshold = two_thirds_threshold(total_stake);
  const std::uint64_t min_peers = env_u64("MIN_PEERS", in.consensus_validator_count / 2);
  const std::uint64_t stall_secs = env_u64("SYNC_GATE_STALL_SECS", 30);
  const bool stuck_bypass = util::env_flag_enabled_or_on("VELTA_ALLOW_STUCK_BACKLOG_PRODUCTION");
  const auto [qtip, qfin] = rejoin_observation();
  const std::uint64_t target = std::max(qtip, qfin);
  const std::uint64_t now = util::unix_seconds();

  VLOG_DEBUG(kProductionTarget, "[MAIN LOOP] Starting Consensus Gating checks...");
  if (min_peers == 0) {
    VLOG_DEBUG(kProductionTarget, "[CONSENSUS GATING] Skipped for {} validator(s), min_peers={} ({})",
               in.consensus_validator_count, 0, "production mode");
  } else {
    // Gate 1: validator peers.
    if (auto peers = deps.peer_snapshot ? deps.peer_snapshot() : std::nullopt) {
      VLOG_DEBUG(kProductionTarget, "[MAIN LOOP] Acquiring PeerManager lock...");
      VLOG_DEBUG(kProductionTarget, "[MAIN LOOP] PeerManager lock acquired.");
      std::set<std::string> keys;
      for (const auto& v : in.validators) {
        if (staking::is_consensus_eligible(v)) keys.insert(util::base58_encode(v.public_key));
      }
      if (keys.empty()) {
        for (const auto& v : in.validators) keys.insert(util::base58_encode(v.public_key));
      }
      const auto count = count_live_validator_peers(*peers, keys, in.my_key_text);
      const std::uint64_t others = gate_sub(keys.size(), 1);
      const std::uint64_t required = std::min(others, min_peers);
      if (count.unique != 0 && count.raw != count.unique) {
        VLOG_DEBUG(kProductionTarget,
                   "[GATING DEBUG] Peer dedup: {} raw connected entries → {} unique validator identities (aliases "
                   "collapsed)",
                   count.raw, count.unique);
      }
      if (count.unique < required) {
        gate_object(verdict, fmt::format("insufficient validator peers {}/{} (need {} other validator(s), raw_entries={})",
                                         count.unique, others, required, count.raw));
        VLOG_WARN(kProductionTarget, "[GATING DEBUG] Blocked by validator peer count: {} unique < {} required (raw entries: {})",
                  count.unique, required, count.raw);
      } else {
        VLOG_DEBUG(kProductionTarget,
                   "[CONSENSUS GATING] Validator peer quorum met: {}/{} unique validator peers connected (raw entries: {})",
                   count.unique, others, count.raw);
      }
    }

    // Gate 2: staked discovery.
    if (in.consensus_validator_count < 2) {
      gate_object(verdict, fmt::format("waiting for staked validator discovery (have {} consensus validators, need >= 2)",
                                       in.consensus_validator_count));
      VLOG_WARN(kProductionTarget,
                "[GATING] Blocked: only {} consensus validator(s) known - waiting for staked peers to sync validator "
                "snapshots",
                in.consensus_validator_count);
    }

    // Gate 3: sync backlog.
    {
      std::uint64_t behind = sync::sync_blocks_behind();
      const std::uint64_t limit = env_u64("SYNC_GATE_BLOCKS_BEHIND", 30);
      const std::uint64_t local = cells.local_latest_slot.load();
      if (behind > limit && local != 0 && local >= target) {
        VLOG_WARN(kProductionTarget,
                  "[SYNC GATE] Ignoring unbacked blocks_behind={} for consensus gate: local_tip={}, quorum_target={}, "
                  "quorum_tip={}, quorum_finalized={}",
                  behind, local, target, qtip, qfin);
        sync::set_sync_blocks_behind(0);
        behind = 0;
      }
      const bool stuck = sync_backlog_stalled(stall_secs);
      if (behind <= limit || (stuck && stuck_bypass)) {
        if (behind > limit) {
          VLOG_WARN(kProductionTarget,
                    "[SYNC GATE RECOVERY BYPASS] blocks_behind={} stuck for >{}s — operator allowed stale-backlog "
                    "production",
                    behind, stall_secs);
        }
      } else {
        gate_object(verdict, fmt::format("sync catch-up: {} blocks behind peers (threshold {}, stuck={}, recovery_bypass={})",
                                         behind, limit, stuck, stuck_bypass));
        VLOG_WARN(kProductionTarget,
                  "[SYNC GATE] Suppressing block production: {} blocks behind peers (threshold {}, stuck={}, "
                  "recovery_bypass={})",
                  behind, limit, stuck, stuck_bypass);
      }
    }

    // Gate 4: finalization inputs.
    VLOG_DEBUG(kProductionTarget, "[MAIN LOOP] Acquiring blockchain lock for finalization check...");
    GateChainTip tip;
    std::uint64_t chain_finalized = 0;
    if (auto read = co_await gate_read_tip(deps, 2s)) {
      tip = *read;
      chain_finalized = read->finalized;
    } else {
      chain_finalized = std::max(gate_cm_finalized(deps), cells.finalized_slot_at_production.load());
      VLOG_WARN(kProductionTarget,
                "[BLOCK PRODUCTION] Blockchain read lock timeout (2s) for finalization check — using fallback "
                "finalized_slot={} for slot {}",
                chain_finalized, slot);
      tip.tip_slot = slot;
      tip.tip_height = cells.cached_block_height.load();
      tip.empty = false;
    }
    auto bft = co_await gate_bft_finalized(500ms);
    if (!bft) VLOG_WARN(kProductionTarget, "[SYNC GAP] BFT read lock timed out (500ms) — using finalized_slot=0 for production gate");
    std::uint64_t effective_finalized = bft.value_or(0);
    if (tip.tip_slot != 0) effective_finalized = std::min(effective_finalized, tip.tip_slot);
    if (effective_finalized < chain_finalized) {
      VLOG_DEBUG(kProductionTarget, "[GATING DEBUG] Ignoring local finalized marker {} in favor of BFT finalized_slot {}",
                 chain_finalized, effective_finalized);
    }
    VLOG_DEBUG(kProductionTarget, "[MAIN LOOP] Blockchain lock acquired for finalization check.");
    std::uint64_t unfinalized = 0;
    bool counted = false;
    if (deps.chain) {
      if (auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, 500ms)) {
        unfinalized = static_cast<std::uint64_t>(std::count_if((*guard)->chain.begin(), (*guard)->chain.end(),
                                                               [&](const auto& b) { return b.slot > effective_finalized; }));
        counted = true;
      }
    } else {
      counted = true;
    }
    if (!counted) {
      VLOG_WARN(kProductionTarget,
                "[FINALIZATION LAG] Blockchain read timed out while counting unfinalized blocks; using conservative "
                "slot-distance fallback");
      unfinalized = gate_sub(tip.tip_slot, effective_finalized);
    }
    const std::uint64_t wall_lag = gate_sub(slot, effective_finalized);
    cells.finalized_slot_at_production.store(effective_finalized);
    const std::uint64_t peer_fin = cells.peer_finalized_slot.load();
    const std::uint64_t peer_fin_time = cells.peer_finalized_observed_at.load();
    std::uint64_t fin_gap = env_u64("VELTA_REJOIN_FIN_GAP", 100);
    if (staked && fin_gap > 32) {
      VLOG_WARN(kProductionTarget, "[REJOIN GUARD] Capping VELTA_REJOIN_FIN_GAP={} to {} for staked validator safety",
                fin_gap, 32);
      fin_gap = 32;
    }
    const std::uint64_t stale = env_u64("VELTA_REJOIN_STALE_SECS", 60);
    const bool fresh_peer_fin = peer_fin_time != 0 && gate_sub(now, peer_fin_time) <= stale;
    bool require_observation = gate_switch_default_on_untrimmed("VELTA_REQUIRE_REJOIN_OBSERVATION");
    if (staked) {
      if (!require_observation) {
        VLOG_WARN(kProductionTarget, "[REJOIN GUARD] Ignoring VELTA_REQUIRE_REJOIN_OBSERVATION=0 for staked validator");
      }
      require_observation = true;
    }
    const auto tip_obs = peer_tip_observation();
    const std::uint32_t tip_min_peers = gate_u32_setting("VELTA_REJOIN_TIP_MIN_PEERS", "FINALIZATION_CATCHUP_MIN_PEERS");
    bool match = tip_obs && !tip.tip_hash.empty() && tip_obs->slot == tip.tip_slot && tip_obs->hash == tip.tip_hash;
    bool ancestor = false;
    if (!match && tip_obs && tip_obs->slot > 0 && tip_obs->slot < tip.tip_slot && !tip_obs->hash.empty()) {
      ancestor = co_await gate_hash_at(deps, tip_obs->slot) == std::optional(tip_obs->hash);
    }
    const std::string_view relation = match ? "match" : ancestor ? "ancestor" : "none";
    const bool agree = match || ancestor;
    auto has_quorum = [&](bool include_own) {
      if (!tip_obs || !observation_fresh(tip_obs->observed_at, now, stale)) return false;
      std::uint64_t agreeing = tip_obs->agreeing_peers;
      std::uint64_t stake = tip_obs->stake;
      if (include_own && staked) {
        agreeing = util::saturating_add(agreeing, 1);
        stake = util::saturating_add(stake, in.my_consensus_stake);
      }
      return (!staked && agreeing >= tip_min_peers) || (total_stake != 0 && stake >= threshold);
    };
    const bool shared_prefinality =
        tip_obs && has_quorum(match) && tip_obs->finalized_slot == 0 && effective_finalized == 0 && match;
    std::optional<PeerTipObservation> lag_recovery;

    // Gate 5: rejoin guard.
    if (require_observation) {
      if (!fresh_peer_fin) {
        gate_object(verdict, "waiting for fresh peer finality observation before production");
        VLOG_WARN(kProductionTarget,
                  "[REJOIN GUARD] Suppressing production: no fresh peer finality observation yet (last_observed_unix={}, "
                  "stale_secs={})",
                  peer_fin_time, stale);
      } else if (peer_fin == 0) {
        if (shared_prefinality) {
          VLOG_INFO(kProductionTarget,
                    "[REJOIN GUARD] Allowing {} bootstrap: peer quorum agrees on local tip slot={} hash={} "
                    "(agreeing_peers={}, stake={}/{})",
                    tip.tip_slot == 0 && tip.tip_height == 0 ? "clean genesis" : "shared pre-finality", tip.tip_slot,
                    gate_short(tip.tip_hash), tip_obs->agreeing_peers, tip_obs->stake, total_stake);
        } else {
          gate_object(verdict,
                      "waiting for nonzero peer finalized checkpoint or shared pre-finality tip quorum before production");
          VLOG_WARN(kProductionTarget,
                    "[REJOIN GUARD] Suppressing production: fresh peer observation has no finalized checkpoint yet and "
                    "no shared pre-finality tip quorum");
        }
      } else {
        const bool tip_quorum = tip_obs && has_quorum(agree) && !tip_obs->hash.empty() && tip_obs->slot != 0;
        if (staked && match && tip_obs && observation_fresh(tip_obs->observed_at, now, stale) && total_stake != 0 &&
            util::saturating_add(tip_obs->stake, in.my_consensus_stake) >= threshold) {
          lag_recovery = *tip_obs;
          lag_recovery->stake = util::saturating_add(tip_obs->stake, in.my_consensus_stake);
          lag_recovery->observed_stake = total_stake;
        }
        const std::string observed_tip =
            tip_obs ? fmt::format("{}:{}", tip_obs->slot, gate_short(tip_obs->hash)) : std::string("none");
        if (!tip_quorum) {
          if (staked && tip_obs && total_stake != 0 && tip_obs->stake >= threshold && !agree) {
            gate_object(verdict, "REJOIN GUARD: peer observations have quorum agreeing tip that local does not attest; "
                                 "waiting for sync repair");
            sync::set_sync_blocks_behind(std::max<std::uint64_t>(sync::sync_blocks_behind(), 1));
            VLOG_WARN(kProductionTarget,
                      "[REJOIN GUARD] Suppressing production: peer observations have quorum agreeing tip that local "
                      "does not attest (observed_tip={}, agreeing={}/{}, stake={}/{}, threshold={}, local_relation={})",
                      observed_tip, tip_obs->agreeing_peers, tip_obs->observed_peers, tip_obs->stake,
                      tip_obs->observed_stake, threshold, relation);
          } else {
            VLOG_WARN(kProductionTarget,
                      "[REJOIN GUARD] Non-quorum peer tip observed; not suppressing production without tip/finality "
                      "quorum (required_participants={}, self_stake={}, total_stake={}, threshold={}, observed_tip={}, "
                      "agreeing={}/{}, stake={}/{}, local_relation={})",
                      tip_min_peers, in.my_consensus_stake, total_stake, threshold, observed_tip,
                      tip_obs ? tip_obs->agreeing_peers : 0, tip_obs ? tip_obs->observed_peers : 0,
                      tip_obs ? tip_obs->stake : 0, tip_obs ? tip_obs->observed_stake : 0, relation);
          }
        } else {
          bool bypass = gate_switch_on_untrimmed("VELTA_ALLOW_REJOIN_TIP_MISMATCH");
          if (staked && bypass && !util::recovery_mode_active()) {
            VLOG_WARN(kProductionTarget,
                      "[REJOIN GUARD] Ignoring VELTA_ALLOW_REJOIN_TIP_MISMATCH=1 for staked validator outside recovery "
                      "mode");
            bypass = false;
          }
          const bool holds_checkpoint = staked && effective_finalized >= peer_fin;
          const std::string local_tip_text =
              tip.tip_hash.empty() ? fmt::format("{}:missing", tip.tip_slot)
                                   : fmt::format("{}:{}", tip.tip_slot, gate_short(tip.tip_hash));
          if (holds_checkpoint && !agree) {
            VLOG_DEBUG(kProductionTarget,
                       "[REJOIN GUARD] Local tip {} differs from peer quorum tip {}, but local finalized {} holds peer "
                       "checkpoint {}; allowing production",
                       local_tip_text, observed_tip, effective_finalized, peer_fin);
          }
          if (!bypass && !agree && !holds_checkpoint) {
            gate_object(verdict, fmt::format("REJOIN GUARD: local tip {} does not match peer quorum tip {}", local_tip_text,
                                             observed_tip));
            VLOG_WARN(kProductionTarget,
                      "[REJOIN GUARD] Suppressing production: local tip {} does not match peer quorum tip {} "
                      "(agreeing={}/{}, stake={}/{}, threshold={})",
                      local_tip_text, observed_tip, tip_obs->agreeing_peers, tip_obs->observed_peers, tip_obs->stake,
                      tip_obs->observed_stake, threshold);
          } else if (ancestor) {
            VLOG_DEBUG(kProductionTarget, "[REJOIN GUARD] Peer quorum tip {} is an ancestor of local tip {}; allowing production",
                       observed_tip, local_tip_text);
          } else if (bypass && !match) {
            VLOG_WARN(kProductionTarget,
                      "[REJOIN GUARD RECOVERY BYPASS] local tip {} differs from peer quorum tip {} but "
                      "VELTA_ALLOW_REJOIN_TIP_MISMATCH=1; allowing production",
                      local_tip_text, observed_tip);
          }
        }
        const std::uint64_t tip_gap_limit = env_u64("VELTA_REJOIN_TIP_GAP", 2);
        if (const std::uint64_t gap = gate_sub(qtip, tip.tip_slot); gap > tip_gap_limit) {
          gate_object(verdict, fmt::format("REJOIN GUARD: local tip {} is {} slots behind peer quorum tip {} (threshold {})",
                                           tip.tip_slot, gap, qtip, tip_gap_limit));
          VLOG_WARN(kProductionTarget, "[REJOIN GUARD] Suppressing production: local tip={} peer_quorum tip={} gap={} > {}",
                    tip.tip_slot, qtip, gap, tip_gap_limit);
        }
        if (const std::uint64_t gap = gate_sub(qfin, effective_finalized); gap > fin_gap) {
          gate_object(verdict,
                      fmt::format("REJOIN GUARD: local finalized {} is {} slots behind peer quorum finalized {} (threshold {})",
                                  effective_finalized, gap, qfin, fin_gap));
          VLOG_WARN(kProductionTarget, "[REJOIN GUARD] Suppressing production: local fin={} peer_quorum fin={} gap={} > {}",
                    effective_finalized, qfin, gap, fin_gap);
        }
      }
    }

    // Gate 6: finality quorum.
    if (auto fin_obs = peer_finality_observation(); fin_obs && observation_fresh(fin_obs->observed_at, now, stale) &&
                                                     fin_obs->slot != 0 && !fin_obs->hash.empty()) {
      const auto local_hash = co_await gate_hash_at(deps, fin_obs->slot);
      const std::uint32_t min_peers_f = gate_u32_setting("VELTA_REJOIN_FINALITY_MIN_PEERS", "FINALIZATION_CATCHUP_MIN_PEERS");
      const bool own_counted =
          in.my_consensus_stake != 0 && effective_finalized >= fin_obs->slot && local_hash == std::optional(fin_obs->hash);
      const std::uint64_t agreeing = own_counted ? util::saturating_add(fin_obs->agreeing_peers, 1) : fin_obs->agreeing_peers;
      const std::uint64_t stake = own_counted ? util::saturating_add(fin_obs->stake, in.my_consensus_stake) : fin_obs->stake;
      const bool quorum = staked ? (total_stake != 0 && stake >= threshold)
                                 : (agreeing >= min_peers_f || (total_stake != 0 && stake >= threshold));
      const std::uint64_t peer_gap = gate_sub(fin_obs->slot, effective_finalized);
      const bool on_path = tip.tip_slot >= fin_obs->slot && local_hash == std::optional(fin_obs->hash) && peer_gap <= fin_gap;
      if (quorum && !on_path) {
        const std::string local_text = local_hash ? std::string(gate_short(*local_hash)) : std::string("missing");
        gate_object(verdict, fmt::format("peer finalized checkpoint slot {} hash {} not local canonical (local={}, "
                                         "peer_gap={}, agreeing={}/{}, stake={}/{})",
                                         fin_obs->slot, gate_short(fin_obs->hash), local_text, peer_gap, agreeing,
                                         fin_obs->observed_peers, stake, fin_obs->observed_stake));
        VLOG_WARN(kProductionTarget,
                  "[FINALITY QUORUM GATE] Suppressing production: peer checkpoint slot={} hash={} is not on local "
                  "canonical path (local={}, local_fin={}, local_tip={}, peer_gap={}, agreeing_effective={}/{}, "
                  "stake_effective={}/{})",
                  fin_obs->slot, gate_short(fin_obs->hash), local_text, effective_finalized, tip.tip_slot, peer_gap,
                  agreeing, fin_obs->observed_peers, stake, fin_obs->observed_stake);
      }
    }

    // Gate 7: finalized checkpoint and finalization lag.
    std::uint64_t max_lag = env_u64("MAX_FINALIZATION_LAG", 512);
    if (max_lag == 0) max_lag = 512;
    VLOG_DEBUG(kProductionTarget,
               "[GATING DEBUG] Materialized Finalization Lag: {} (Max={}) FinalizedSlot={} TipSlot={} WallClockLag={}",
               unfinalized, max_lag, effective_finalized, tip.tip_slot, wall_lag);
    std::uint64_t origin = 0;
    state.production_uptime_origin.compare_exchange_strong(origin, now);
    const std::uint64_t uptime = gate_sub(now, state.production_uptime_origin.load());
    bool grace = false;
    if (tip.tip_slot == 0 && tip.tip_height == 0) {
      grace = uptime < env_u64("FIN_LAG_GRACE_SECS", 300);
      if (grace && unfinalized > max_lag) {
        VLOG_INFO(kProductionTarget,
                  "[BOOTSTRAP GRACE] Empty local chain is within startup grace (uptime={}s); allowing initial bootstrap.",
                  uptime);
      }
    }
    bool check_lag = true;
    if (effective_finalized == 0 && tip.tip_slot != 0) {
      if (tip.tip_height >= 3 && in.consensus_validator_count >= 2) {
        gate_object(verdict, fmt::format("no finalized checkpoint for existing chain (height={}, tip_slot={})", tip.tip_height,
                                         tip.tip_slot));
        VLOG_WARN(kProductionTarget,
                  "[FINALIZATION SAFETY] Not producing: local chain height {} tip_slot {} has no finalized checkpoint",
                  tip.tip_height, tip.tip_slot);
        check_lag = false;
      } else if (tip.tip_height < 3) {
        check_lag = false;
      }
    }
    if (check_lag && !grace && unfinalized > max_lag) {
      if (lag_recovery) {
        VLOG_WARN(kProductionTarget,
                  "[FINALIZATION LAG RECOVERY] Allowing production despite lag {} > max {} because local tip {}:{} "
                  "matches fresh stake-quorum peer tip (peer_stake={}/{}, agreeing={}/{}).",
                  unfinalized, max_lag, tip.tip_slot, gate_short(tip.tip_hash), lag_recovery->stake,
                  lag_recovery->observed_stake, util::saturating_add(lag_recovery->agreeing_peers, 1), lag_recovery->observed_peers);
      } else {
        const auto wall = sync::wall_clock_slot().value_or(0);
        gate_object(verdict, fmt::format("materialized unfinalized block count too high ({} blocks, finalized={}, tip={}, "
                                         "wall_clock={}, wall_lag={}, max={})",
                                         unfinalized, effective_finalized, tip.tip_slot, wall, wall_lag, max_lag));
        verdict.finalization_lag_objected = true;
        VLOG_WARN(kProductionTarget,
                  "[FINALIZATION LAG] Not producing: materialized chain has {} unfinalized blocks (tip {} vs finalized "
                  "{}, wall_clock_slot={}, wall_lag={})",
                  unfinalized, tip.tip_slot, effective_finalized, wall, wall_lag);
      }
    }
  }

  // Gate 8: production safety.
  {
    const bool sync_running = deps.check_sync_lease ? deps.check_sync_lease() : sync::check_sync_lease();
    const bool initial_catchup = false;
    const bool startup_done = deps.startup_sync_complete ? deps.startup_sync_complete() : false;
    const std::uint64_t behind = sync::sync_blocks_behind();
    const std::uint64_t max_behind = env_u64("PRODUCTION_MAX_BLOCKS_BEHIND", 2);
    const bool trust_active = false;
    const bool reconciliation = false;
    const bool convergence = false;
    const bool stuck = sync_backlog_stalled(stall_secs);
    bool behind_blocked = false;
    if (behind > max_behind) {
      if (stuck && stuck_bypass) {
        VLOG_WARN(kProductionTarget,
                  "[PRODUCTION GATE RECOVERY BYPASS] blocks_behind={} > max={} stuck for >{}s — operator allowed "
                  "stale-backlog production",
                  behind, max_behind, stall_secs);
      } else {
        behind_blocked = true;
      }
    }
    auto wait_text = util::env_text("PRODUCTION_WAIT_STARTUP_SYNC");
    const bool wait_startup = !wait_text || !(util::equals_ignore_ascii_case(util::trim_white_space(*wait_text), "false") ||
                                              util::trim_white_space(*wait_text) == "0");
    const bool startup_pending = (!wait_startup || min_peers == 0 || startup_done) ? false : (staked ? true : behind_blocked);
    const std::uint64_t peer_status_max_age = env_u64("PEER_STATUS_MAX_AGE_SECS", 30);
    const bool peer_status_stale_now = min_peers != 0 && validator::peer_status_check_is_stale(peer_status_max_age);
    std::uint64_t tip_slot = 0;
    std::uint64_t tip_height = 0;
    std::uint64_t finalized = 0;
    bool chain_empty = true;
    if (auto read = co_await gate_read_tip(deps, 250ms)) {
      tip_slot = read->tip_slot;
      tip_height = read->tip_height;
      finalized = read->finalized;
      chain_empty = read->empty;
    } else {
      finalized = cells.finalized_slot_at_production.load();
      tip_slot = cells.local_latest_slot.load();
      tip_height = cells.cached_block_height.load();
      chain_empty = tip_slot == 0 && tip_height == 0;
    }
    if (tip_slot != 0) finalized = std::min(tip_slot, std::max(finalized, cells.finalized_slot_at_production.load()));
    const std::uint64_t tip_lag = gate_sub(slot, tip_slot);
    const std::uint64_t fin_gap_p = gate_sub(tip_slot, finalized);
    const std::uint64_t tip_lag_limit = env_u64("PEER_STATUS_LOCAL_TIP_LAG_LIMIT", 16);
    const bool clean_genesis = tip_slot == 0 && tip_height == 0 && behind == 0 && !sync_running && !initial_catchup &&
                               !trust_active && !reconciliation;
    const bool local_safe = !chain_empty && tip_lag <= tip_lag_limit &&
                            fin_gap_p <= env_u64("PEER_STATUS_FINALITY_GAP_LIMIT", 16) && behind == 0 && !sync_running &&
                            !initial_catchup && !trust_active && !reconciliation;
    const std::uint64_t wall_lag = gate_sub(slot, finalized);
    if (behind_blocked && tip_slot >= target && startup_done && !initial_catchup) {
      VLOG_WARN(kProductionTarget,
                "[PRODUCTION SAFETY] Ignoring unbacked blocks_behind={} for production gate: local_tip={}, "
                "quorum_target={}, quorum_tip={}, quorum_finalized={}, wall_lag={}",
                behind, tip_slot, target, qtip, qfin, wall_lag);
      sync::set_sync_blocks_behind(0);
      behind_blocked = false;
    }
    const bool settled_ok = (!chain_empty && tip_slot == finalized && tip_slot >= target && behind == 0 && !sync_running &&
                             !initial_catchup && !trust_active)
                                ? reconciliation
                                : true;
    const bool peer_unavailable = peer_status_stale_now && settled_ok && !clean_genesis && !local_safe;
    if (peer_status_stale_now && !peer_unavailable) {
      VLOG_DEBUG(kProductionTarget,
                 "[PRODUCTION SAFETY] Peer status probe uncertain, but local chain is safe to produce (height={}, "
                 "tip_lag={}, finality_gap={}, clean_genesis={})",
                 tip_height, tip_lag, fin_gap_p, clean_genesis);
    }
    const std::uint64_t quorum_lag = gate_sub(target, tip_slot);
    const bool quorum_lag_blocked = target != 0 && quorum_lag > tip_lag_limit;
    std::vector<std::string> parts;
    if (behind_blocked && sync_running) parts.emplace_back("sync_in_progress_with_backlog");
    if (initial_catchup) parts.emplace_back("initial_catchup");
    if (startup_pending) parts.emplace_back("startup_sync_pending");
    if (behind_blocked) parts.push_back(fmt::format("blocks_behind={} > max={}", behind, max_behind));
    if (quorum_lag_blocked) {
      parts.push_back(fmt::format(
          "materialized_quorum_lag={} > max={} (tip_slot={}, quorum_target={}, quorum_tip={}, quorum_finalized={}, "
          "wall_lag={})",
          quorum_lag, tip_lag_limit, tip_slot, target, qtip, qfin, wall_lag));
    }
    if (peer_unavailable) {
      const auto probe = validator::peer_status_check_counts();
      const std::string age = probe.age_secs == std::numeric_limits<std::uint64_t>::max()
                                  ? std::string("never")
                                  : fmt::format("{}s", probe.age_secs);
      parts.push_back(fmt::format("peer_status_unavailable responses={}/{} age={} max_age={}s", probe.answered,
                                  probe.candidates, age, peer_status_max_age));
    }
    if (trust_active) parts.emplace_back("trust_mode_active");
    if (reconciliation) parts.emplace_back("state_reconciliation_pending");
    if (convergence) parts.emplace_back("post_snapshot_convergence_pending");
    if (!parts.empty()) {
      std::string joined;
      for (const auto& p : parts) joined += (joined.empty() ? "" : ", ") + p;
      gate_object(verdict, fmt::format("sync/reconciliation not settled ({})", joined));
      VLOG_WARN(kProductionTarget, "[PRODUCTION SAFETY] Suppressing block proposal for slot {}: {}", slot, joined);
    }
  }

  // Gate 9: parent attestation.
  if (!verdict.blocked && in.consensus_validator_count >= 2 && parent_attestation_required() && deps.chain) {
    std::optional<GateChainTip> parent;
    std::uint64_t parent_txs = 0;
    if (auto guard = co_await runtime::read_lock_with_timeout(*deps.chain, 500ms)) {
      GateChainTip p;
      p.finalized = (*guard)->finalized_slot;
      if (!(*guard)->chain.empty()) {
        const auto& last = (*guard)->chain.back();
        p = GateChainTip{p.finalized, last.slot, last.index, last.hash, false};
        parent_txs = last.transactions.size();
      }
      parent = p;
    }
    if (parent) {
      const std::uint64_t cm_fin = gate_cm_finalized(deps);
      const std::uint64_t bft_fin = (co_await gate_bft_finalized(300ms)).value_or(0);
      const std::uint64_t finalized =
          std::max({cm_fin, bft_fin, parent->finalized, cells.finalized_slot_at_production.load()});
      const bool trivially_ok = parent->tip_slot == 0 || finalized >= parent->tip_slot || parent->tip_hash.empty();
      std::uint64_t weight = 0;
      if (!trivially_ok) {
        const auto manager = deps.consensus_manager ? deps.consensus_manager() : consensus::get_global_consensus_manager();
        weight = co_await consensus::attested_weight(manager, parent->tip_slot, parent->tip_hash, 300ms);
      }
      if (!trivially_ok && !(total_stake == 0 || weight >= threshold)) {
        const auto window_setting = env_u64_opt("PARENT_ATTESTATION_OPTIMISTIC_WINDOW");
        const auto max_window = env_u64_opt("PARENT_ATTESTATION_OPTIMISTIC_MAX_WINDOW");
        std::uint64_t window = window_setting.value_or(64);
        if (max_window) window = std::min(window, *max_window);
        if (staked && !window_setting && !max_window) {
          VLOG_WARN(kProductionTarget, "[PARENT-ATTESTATION] Capping optimistic window from {} to {} for staked validator safety",
                    64, 16);
          window = 16;
        }
        const std::uint64_t min_weight = env_u64("PARENT_ATTESTATION_OPTIMISTIC_MIN_WEIGHT", staked ? threshold : 0);
        const bool optimistic =
            parent_txs == 0 && finalized != 0 && gate_sub(parent->tip_slot, finalized) <= window && weight >= min_weight;
        std::uint64_t my_snapshot_stake = 0;
        for (const auto& v : in.validators) {
          if (util::base58_encode(v.public_key) == in.my_key_text) {
            my_snapshot_stake = v.stake;
            break;
          }
        }
        const auto shared = shared_tip_observation(parent->tip_slot, parent->tip_hash);
        const bool shared_counts =
            shared && observation_fresh(shared->observed_at, now, env_u64("VELTA_PARENT_ATTESTATION_SHARED_TIP_MAX_AGE_SECS", 10)) &&
            my_snapshot_stake != 0 && util::saturating_add(my_snapshot_stake, shared->peer_stake) >= threshold;
        if (optimistic) {
          VLOG_WARN(kProductionTarget,
                    "[PARENT-ATTESTATION] Allowing parent slot={} hash={}.. with vote weight {}/{} below threshold {} "
                    "because it is within {} slots of finalized checkpoint {} and meets optimistic_min_weight={}. Fresh "
                    "child votes will re-establish live attestation.",
                    parent->tip_slot, gate_short(parent->tip_hash), weight, total_stake, threshold, window, finalized,
                    min_weight);
        } else if (shared_counts) {
          VLOG_WARN(kProductionTarget,
                    "[PARENT-ATTESTATION] Allowing restart recovery for shared canonical tip slot={} hash={}.. with peer "
                    "stake {} plus local stake reaching threshold {} ({} of {} observed peers agreeing). Fresh child "
                    "votes will re-establish live attestation.",
                    parent->tip_slot, gate_short(parent->tip_hash), shared->peer_stake, threshold, shared->agreeing_peers,
                    shared->observed_peers);
        } else {
          gate_object(verdict, fmt::format("parent_attestation_insufficient (parent slot={} hash={}.. weight={}/{} "
                                           "threshold={} finalized={} optimistic_window={} optimistic_min_weight={})",
                                           parent->tip_slot, gate_short(parent->tip_hash), weight, total_stake, threshold,
                                           finalized, window, min_weight));
          VLOG_WARN(kProductionTarget,
                    "[PARENT-ATTESTATION] Refusing to extend parent slot={} hash={}.. (txs={}): vote weight {}/{} < "
                    "threshold {} (need ≥2/3 of {} validators, finalized={}, optimistic_window={}, "
                    "optimistic_min_weight={})",
                    parent->tip_slot, gate_short(parent->tip_hash), parent_txs, weight, total_stake, threshold,
                    in.consensus_validator_count, finalized, window, min_weight);
          cells.prod_gating_blocked_total.add();
          verdict.parent_attestation_refused = true;
        }
      }
    }
  }

  // Gate 10: degraded mode. "Another gate objected too" is counted, not read from the joined
  // text: the peer gate's own reason holds ", " and would never let the override happen.
  if (!verdict.blocked || !verdict.reason.starts_with("insufficient validator peers") || verdict.objections != 1) {
    state.degraded_blocked_since.store(0);
  } else if (state.degraded_blocked_since.load() == 0) {
    state.degraded_blocked_since.store(now);
  } else {
    const std::uint64_t blocked_for = gate_sub(now, state.degraded_blocked_since.load());
    const std::uint64_t timeout = env_u64("DEGRADED_MODE_TIMEOUT_SECS", 300);
    if (util::env_flag_enabled_or_on("ALLOW_DEGRADED_PRODUCTION")) {
      if (blocked_for > timeout && in.consensus_validator_count >= 2) {
        VLOG_WARN(kProductionTarget,
                  "[DEGRADED MODE] Overriding gating after {}s with 0 connected validator peers. Producing in degraded "
                  "mode to prevent permanent chain halt. Reason was: {}",
                  blocked_for, verdict.reason);
        verdict.blocked = false;
        verdict.reason = fmt::format("DEGRADED MODE (overridden after {}s)", blocked_for);
      } else if (blocked_for > 60) {
        VLOG_WARN(kProductionTarget,
                  "[DEGRADED MODE] Peer-gating blocked for {}s (timeout={}s). Will override at timeout if still blocked.",
                  blocked_for, timeout);
      }
    } else if (blocked_for > 60) {
      VLOG_WARN(kProductionTarget,
                "[DEGRADED MODE] Peer-gating blocked for {}s (timeout={}s), but automatic degraded production is "
                "disabled. Set ALLOW_DEGRADED_PRODUCTION=1 to opt in.",
                blocked_for, timeout);
    }
  }

  // Gate 11: one child. The engine's in-flight proposal check is not available yet: no
  // proposal counts as awaiting its quorum.
  co_return verdict;
}

}  // namespace velta::startup::production
