#include "startup/production/production_task.hpp"

#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "metrics/metrics.hpp"
#include "runtime/panic.hpp"
#include "runtime/timer.hpp"
#include "startup/production/pre_slot_gates.hpp"
#include "startup/production/production_rules.hpp"
#include "startup/production/production_tick.hpp"
#include "storage/proposed_blocks.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_manager.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/shutdown_gate.hpp"

namespace velta::startup::production {

using namespace std::chrono_literals;

LivePeerCount count_live_validator_peers(std::span<const PeerRecord> peers, const std::set<std::string>& validator_keys,
                                         std::string_view my_id) {
  LivePeerCount count;
  std::set<std::string> seen;
  for (const auto& peer : peers) {
    if (!peer.live || peer.node_id == my_id || peer.validator_key == my_id) continue;
    // The node id when it names a validator, else the recorded validator key.
    const std::string* identity = validator_keys.contains(peer.node_id) ? &peer.node_id : &peer.validator_key;
    if (!validator_keys.contains(*identity)) continue;
    ++count.raw;
    if (seen.insert(*identity).second) ++count.unique;
  }
  return count;
}

SlotChoice choose_slot(std::optional<std::uint64_t> last_seen, std::uint64_t current) {
  if (!last_seen || current <= *last_seen) return SlotChoice::wait_then_reread;
  if (current - *last_seen > 32) return SlotChoice::jump;
  return SlotChoice::next;
}

namespace {

std::uint64_t production_task_current_slot(const ProductionDeps& deps) {
  if (auto global = sync::global_slot_manager()) return global->current_slot();
  return deps.slot_manager ? deps.slot_manager->current_slot() : 0;
}

std::string production_task_optional(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Whether PROPOSED_BLOCKS holds a block led by another node (a busy map counts as none).
runtime::Task<bool> production_task_foreign_block_seen(const std::string& node_id) {
  auto guard = co_await runtime::read_lock_with_timeout(storage::PROPOSED_BLOCKS(), 100ms);
  if (!guard) co_return false;
  for (const auto& [slot, blocks] : **guard) {
    for (const auto& block : blocks) {
      if (block.leader_pubkey != node_id) co_return true;
    }
  }
  co_return false;
}

// The readiness wait: a foreign proposal, or live validator peers with the local slot and
// finality in range of theirs, or the deadline.
runtime::Task<void> production_task_readiness_wait(const ProductionDeps& deps) {
  const std::uint64_t wait_secs = env_u64("GOSSIP_WAIT_SECS", 30);
  if (wait_secs == 0) {
    VLOG_INFO(kProductionTarget, "[FIX-11b] GOSSIP_WAIT_SECS=0, skipping gossip readiness gate.");
    co_return;
  }
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto deadline = runtime::now(ex) + std::chrono::seconds(wait_secs);
  VLOG_INFO(kProductionTarget, "[FIX-11b] Waiting up to {}s for gossip readiness (blocks or validator peers)...", wait_secs);
  while (runtime::now(ex) < deadline) {
    if (co_await production_task_foreign_block_seen(deps.node_id)) {
      VLOG_INFO(kProductionTarget, "[FIX-11b] Gossip block received! Channel active, starting production.");
      co_return;
    }
    std::uint64_t live_validator_peers = 0;
    if (auto peers = deps.peer_snapshot ? deps.peer_snapshot() : std::nullopt) {
      std::set<std::string> keys;
      if (deps.validator_set) {
        auto set = co_await deps.validator_set->read();
        for (const auto& v : set->validators) keys.insert(util::base58_encode(v.public_key));
      }
      live_validator_peers = count_live_validator_peers(*peers, keys, deps.node_id).unique;
    }
    if (live_validator_peers > 0) {
      const auto& cells = metrics::metric_cells();
      const std::uint64_t peer_slot = cells.peer_highest_slot.load();
      const std::uint64_t peer_finalized = cells.peer_finalized_slot.load();
      const std::uint64_t local_finalized =
          deps.consensus_manager_finalized_slot ? deps.consensus_manager_finalized_slot().value_or(0) : 0;
      const std::uint64_t local_slot = deps.slot_manager ? deps.slot_manager->current_slot() : 0;
      if (peer_slot <= local_slot + 2000 && peer_finalized <= local_finalized + 100) {
        VLOG_INFO(kProductionTarget,
                  "[FIX-11b] {} validator peer(s) connected + canonical slot/finality synced - starting production.",
                  live_validator_peers);
        co_return;
      }
      if (peer_slot <= local_slot + 2000) {
        VLOG_WARN(kProductionTarget,
                  "[CANONICAL-GATE] Local finalized_slot={} behind observed peer finalized_slot={} - still syncing, NOT "
                  "starting production yet",
                  local_finalized, peer_finalized);
      } else {
        VLOG_WARN(kProductionTarget,
                  "[CANONICAL-GATE] Local slot={} behind observed peer slot={} - still syncing, NOT starting production yet",
                  local_slot, peer_slot);
      }
    }
    co_await runtime::sleep(500ms);
  }
  VLOG_WARN(kProductionTarget, "[FIX-11b] Gossip readiness timeout after {}s — proceeding as bootstrap node", wait_secs);
}

// Runs the per-slot step under its limit; every outcome is logged and none escapes.
runtime::Task<void> production_task_run_step(const PerSlotStep& step, std::uint64_t slot, bool& already_proposed) {
  std::exception_ptr failure;
  try {
    auto outcome = co_await runtime::with_timeout(step(slot, already_proposed), kPerSlotStepLimit);
    if (!outcome) {
      VLOG_ERROR(kProductionTarget,
                 "[BLOCK PRODUCTION TIMEOUT] Block production for slot {} exceeded 10 seconds! Skipping to next slot.", slot);
      auto& cells = metrics::metric_cells();
      cells.prod_blocks_failed_total.add();
      set_skip_reason(ProductionSkipReason::production_timeout);
      cells.missed_slots_total.add();
    } else if (!*outcome) {
      VLOG_ERROR(kProductionTarget, "[BLOCK PRODUCTION ERROR] Error for slot {}: {}", slot, outcome->error());
      VLOG_ERROR(kProductionTarget, "[BLOCK PRODUCTION ERROR] This indicates validator set or leader selection issues");
    } else {
      VLOG_DEBUG(kProductionTarget, "Block production completed successfully for slot {}", slot);
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  // The payload is dropped: the line carries a generic form of it.
  VLOG_ERROR(kProductionTarget, "[BLOCK PRODUCTION PANIC] Panic for slot {}: {}", slot, "Any { .. }");
  VLOG_ERROR(kProductionTarget, "[BLOCK PRODUCTION PANIC] This indicates critical validator set or keypair issues");
}

}  // namespace

runtime::Task<void> run_production_loop(const ProductionDeps& deps, PerSlotStep step) {
  VLOG_INFO(kProductionTarget, "BLOCK PRODUCTION TASK: SPAWNED on dedicated runtime!");
  VLOG_INFO(kProductionTarget, "BLOCK PRODUCTION TASK: Starting block production loop");
  const std::uint64_t grace = env_u64("STARTUP_GRACE_SECS", 15);
  VLOG_INFO(kProductionTarget, "[STARTUP GRACE] Waiting {} seconds for peer QUIC connections to establish...", grace);
  co_await runtime::sleep(std::chrono::seconds(grace));
  VLOG_INFO(kProductionTarget, "BLOCK PRODUCTION TASK: DELAY COMPLETE! Starting ticker...");
  VLOG_INFO(kProductionTarget, "BLOCK PRODUCTION TASK: Initialization delay complete, starting ticker");
  co_await production_task_readiness_wait(deps);

  const std::uint64_t slot_ms = sync::slot_duration_ms();
  VLOG_INFO(kProductionTarget, "[FIX-12] Production ticker interval: {}ms (SLOT_MS env or canonical default)", slot_ms);
  runtime::Interval ticker(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(slot_ms),
                           runtime::MissedTicks::skip);
  std::optional<std::uint64_t> last_seen;
  bool already_proposed = false;
  std::uint64_t iteration = 0;
  auto& cells = metrics::metric_cells();

  for (;;) {
    if (util::node_shutdown_gate().closed()) {
      co_await ticker.tick();
      continue;
    }
    ++iteration;
    if (iteration % 10 == 0) {
      VLOG_INFO(kProductionTarget, "[BLOCK PRODUCTION LOOP] Iteration #{} - loop is alive", iteration);
    }
    const std::uint64_t current = production_task_current_slot(deps);
    std::uint64_t used = current;
    switch (choose_slot(last_seen, current)) {
      case SlotChoice::wait_then_reread:
        if (last_seen) VLOG_DEBUG(kProductionTarget, "BLOCK PRODUCTION TASK: Ticker tick - waiting for next slot");
        co_await ticker.tick();
        used = last_seen ? production_task_current_slot(deps) : current;
        break;
      case SlotChoice::jump:
        used = current;
        break;
      case SlotChoice::next:
        used = *last_seen + 1;
        break;
    }

    // Slot diagnostics.
    const auto wall = sync::wall_clock_slot();
    const auto global = sync::global_slot_manager();
    const std::optional<std::uint64_t> global_slot = global ? std::optional(global->current_slot()) : std::nullopt;
    const std::uint64_t prod_slot = deps.slot_manager ? deps.slot_manager->current_slot() : 0;
    const std::uint64_t used_plus = util::saturating_add(used, 64);
    const bool anomaly = (wall && used_plus < *wall) || (global_slot && *global_slot != prod_slot) ||
                         (last_seen && used < *last_seen);
    // The periodic line without an anomaly reports normal progress: info, not a warning.
    if (anomaly || iteration % 200 == 0) {
      VELTA_LOG(anomaly ? util::log::Level::warn : util::log::Level::info, kProductionTarget,
                "[SLOT-DIAG] used_slot={} wall_clock={} global_mgr={} prod_mgr={} last_seen={} anomaly={}", used,
                production_task_optional(wall), production_task_optional(global_slot), prod_slot,
                production_task_optional(last_seen), anomaly);
    }

    // Heartbeat, whatever the gates decide.
    cells.prod_last_slot.store(used);
    cells.prod_last_timestamp.store(util::unix_seconds());
    cells.prod_loop_iterations_total.add();

    auto verdict = genesis_gate();
    if (verdict == GateVerdict::pass) verdict = co_await emergency_resync_gate(deps, used);
    if (verdict == GateVerdict::pass) {
      if (!last_seen || *last_seen != used) {
        last_seen = used;
        already_proposed = false;
      }
      VLOG_DEBUG(kProductionTarget, "Block Production Check - Slot: {}", used);
      verdict = recovery_mode_gate(used, iteration);
    }
    if (verdict == GateVerdict::pass) verdict = consensus_eligibility_gate(used, iteration);
    if (verdict == GateVerdict::pass) {
      co_await zombie_repair_gate(deps);
      verdict = co_await sync_gap_gates(deps, used);
    }
    if (verdict == GateVerdict::wait_then_skip) co_await ticker.tick();
    if (verdict != GateVerdict::pass) continue;

    VLOG_DEBUG(kProductionTarget, "[BLOCK PRODUCTION DEBUG] Starting block production for slot {}", used);
    co_await production_task_run_step(step, used, already_proposed);
    VLOG_DEBUG(kProductionTarget, "[BLOCK PRODUCTION LOOP END] Completed iteration for slot {}", used);
  }
}

runtime::Task<void> block_production_thread_body(ProductionDeps deps) {
  auto state = std::make_shared<ProductionTickState>(deps);
  PerSlotStep step = [state](std::uint64_t slot, bool& already_proposed) {
    return block_production_tick(*state, slot, already_proposed);
  };
  co_await run_production_loop(deps, std::move(step));
}

}  // namespace velta::startup::production
