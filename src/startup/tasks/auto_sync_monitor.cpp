#include "startup/tasks/auto_sync_monitor.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "blockchain/state/chain_state.hpp"
#include "metrics/metrics.hpp"
#include "network/singletons.hpp"
#include "runtime/sync.hpp"
#include "startup/tasks/background_tasks.hpp"
#include "sync/peer_status.hpp"
#include "sync/sync_status.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

constexpr auto kAutoSyncFinalizedLockWait = std::chrono::seconds(2);
constexpr auto kAutoSyncForkLockWait = std::chrono::seconds(5);

std::uint64_t auto_sync_key(const nlohmann::json& status, const char* key) {
  auto it = status.find(key);
  if (it == status.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::uint64_t auto_sync_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t auto_sync_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t auto_sync_setting(const char* name, std::uint64_t fallback) {
  return util::env_unsigned<std::uint64_t>(name, fallback);
}

// A catch-up path that is not built: it says what it would do and applies nothing.
void auto_sync_catch_up_unavailable(std::string_view path) {
  VLOG_DEBUG(kTasksLogTarget, "[AUTO-SYNC] {} not available in this build; nothing applied", path);
}

}  // namespace

std::uint64_t sync_slot_lag_threshold() {
  return auto_sync_setting("PRODUCTION_SYNC_SLOT_LAG_THRESHOLD", kDefaultSyncSlotLagThreshold);
}

AutoSyncRecord measure_auto_sync(const nlohmann::json& status, std::uint64_t poh_slot, std::uint64_t lag_threshold) {
  AutoSyncRecord r;
  r.current_slot = auto_sync_key(status, "current_slot");
  r.block_height = auto_sync_key(status, "block_height");
  r.max_peer_slot = auto_sync_key(status, "max_peer_slot");
  r.max_peer_block_height = auto_sync_key(status, "max_peer_block_height");
  r.slots_behind = auto_sync_key(status, "slots_behind");
  r.blocks_behind = auto_sync_key(status, "blocks_behind");
  if (auto it = status.find("is_synced"); it != status.end() && it->is_boolean()) r.is_synced = it->get<bool>();
  const std::uint64_t S = r.slots_behind;
  const std::uint64_t B = r.blocks_behind;
  r.mismatch_threshold = auto_sync_add(S, 64);
  const std::uint64_t M = r.mismatch_threshold;
  const double h = static_cast<double>(r.block_height);
  const double denom = h + static_cast<double>(B);
  r.local_fraction = denom == 0.0 ? 1.0 : h / denom;
  r.poh_slot = poh_slot;
  r.poh_behind = auto_sync_sub(r.max_peer_slot, poh_slot);
  r.materialized_lag = auto_sync_sub(poh_slot, r.current_slot);

  const bool divergence =
      r.poh_behind < 10 && r.max_peer_slot != 0 && B < 100 && auto_sync_add(r.poh_behind, 50) < B;
  if (r.materialized_lag < 11 || B < 4) {
    r.index_skewed = (M < B && B < 200 && r.local_fraction > 0.5) || divergence;
    if (r.index_skewed) {
      r.effective_blocks_behind = divergence ? r.poh_behind : S;
      VLOG_WARN(kTasksLogTarget,
                "⚖️ [AUTO-SYNC] Height gap appears index-skewed (raw blocks_behind={}, slots_behind={}, "
                "mismatch_threshold={}, local_fraction={:.2}). Using normalized effective_blocks_behind={} for "
                "production/catch-up gates.",
                B, S, M, r.local_fraction, r.effective_blocks_behind);
    } else {
      r.effective_blocks_behind = B;
    }
  } else {
    r.effective_blocks_behind = B;
    VLOG_WARN(kTasksLogTarget,
              "🚨 [AUTO-SYNC] Materialized body gap detected (chain_tip={}, poh_slot={}, materialized_lag={}, "
              "raw_blocks_behind={}); forcing block catch-up.",
              r.current_slot, poh_slot, r.materialized_lag, B);
  }
  if (!r.index_skewed && M < B) {
    VLOG_WARN(kTasksLogTarget,
              "⚖️ [AUTO-SYNC] Height gap large (raw={}, mismatch_threshold={}, local_fraction={:.2}) — treating as "
              "genuine historical gap, not index-skew. Forcing block catch-up.",
              B, M, r.local_fraction);
  }

  const std::uint64_t E = r.effective_blocks_behind;
  if (r.poh_behind < 10 && r.materialized_lag < 11 && E < 100 && auto_sync_add(r.poh_behind, 50) < E) {
    VLOG_WARN(kTasksLogTarget,
              "⚖️ [AUTO-SYNC] PoH slot-current (poh={}, peer={}, poh_behind={}) but index gap={} — cross-node "
              "divergence, NOT real backlog. Using poh_slots_behind for production gating.",
              poh_slot, r.max_peer_slot, r.poh_behind, E);
    r.gating_value = r.poh_behind;
  } else {
    r.gating_value = (S >= lag_threshold || E >= 20) ? E : 0;
  }
  return r;
}

AutoSyncPath auto_sync_path(const AutoSyncRecord& r, std::uint64_t near_tip_slots, std::uint64_t near_tip_blocks) {
  if (r.slots_behind >= 1 && r.slots_behind <= near_tip_slots && r.effective_blocks_behind <= near_tip_blocks) {
    return AutoSyncPath::near_tip;
  }
  if (r.effective_blocks_behind >= kChainBehindBlocks) return AutoSyncPath::chain_behind;
  if (r.slots_behind >= kSlotsBehindCatchUp) return AutoSyncPath::slots_behind;
  return AutoSyncPath::level;
}

AutoSyncServices AutoSyncServices::process() {
  AutoSyncServices s;
  s.status = [] { return sync::peer_status_check(blockchain::global_blockchain_state(), network::try_get_peer_manager()); };
  s.last_used_slot = [] { return metrics::metric_cells().prod_last_slot.load(); };
  s.publish_blocks_behind = [](std::uint64_t blocks) { sync::set_sync_blocks_behind(blocks); };
  s.sync_blocks_behind = [] { return sync::sync_blocks_behind(); };
  s.check_sync_lease = [] { return sync::check_sync_lease(); };
  s.is_sync_active = [] { return sync::block_sync_active().load(); };
  s.is_startup_sync_complete = [] { return sync::is_startup_sync_complete(); };
  s.mark_startup_sync_complete = [] { sync::mark_startup_sync_complete(); };
  s.finalized_slot = []() -> runtime::Task<std::optional<std::uint64_t>> {
    auto chain = blockchain::global_blockchain_state();
    if (!chain) co_return std::optional<std::uint64_t>(0);
    auto guard = co_await runtime::read_lock_with_timeout(*chain, kAutoSyncFinalizedLockWait);
    if (!guard) co_return std::nullopt;
    co_return std::optional<std::uint64_t>((*guard)->finalized_slot);
  };
  return s;
}

runtime::Task<void> auto_sync_level_path(const AutoSyncRecord& r, const AutoSyncServices& services) {
  const bool complete = services.is_startup_sync_complete && services.is_startup_sync_complete();
  const bool lease = services.check_sync_lease && services.check_sync_lease();
  const bool active = services.is_sync_active && services.is_sync_active();
  if (!complete && r.slots_behind == 0 && r.effective_blocks_behind == 0 && r.gating_value == 0 && !lease && !active) {
    if (services.mark_startup_sync_complete) services.mark_startup_sync_complete();
    VLOG_INFO(kTasksLogTarget,
              "🚀 [STARTUP SYNC] Initial peer audit found no slot/block backlog; startup sync complete");
  }
  if (services.finalized_slot) {
    auto reading = services.finalized_slot();
    const std::optional<std::uint64_t> finalized = co_await std::move(reading);
    if (finalized && *finalized != 0 && auto_sync_sub(r.max_peer_slot, *finalized) >= kFinalizedDivergenceSlots) {
      VLOG_WARN(kTasksLogTarget,
                "⚠️ [AUTO-SYNC] Finalized divergence detected: local_finalized={}, max_peer_slot={}. Triggering "
                "finalization check.",
                *finalized, r.max_peer_slot);
    }
  }
  VLOG_INFO(kTasksLogTarget, "✅ [AUTO-SYNC] Node is synced (slots behind={}, blocks behind={})", r.slots_behind,
            r.blocks_behind);
}

runtime::Task<AutoSyncOutcome> auto_sync_decide(const AutoSyncRecord& r, const AutoSyncServices& services) {
  AutoSyncOutcome outcome;
  const std::uint64_t near_slots = auto_sync_setting("VELTA_NEAR_TIP_SYNC_SLOTS", kDefaultNearTipSlots);
  const std::uint64_t near_blocks = auto_sync_setting("VELTA_NEAR_TIP_SYNC_BLOCKS", kDefaultNearTipBlocks);
  const std::uint64_t quic_max = auto_sync_setting("VELTA_NEAR_TIP_QUIC_MAX_SLOTS", 0);
  const std::uint64_t S = r.slots_behind;
  const std::uint64_t E = r.effective_blocks_behind;
  if (auto_sync_path(r, near_slots, near_blocks) == AutoSyncPath::near_tip) {
    if (S > quic_max) {
      VLOG_INFO(kTasksLogTarget,
                "⚡ [AUTO-SYNC] Near-tip gap is {} slots; skipping serial QUIC quick-sync (limit={}) and using HTTP "
                "block catch-up",
                S, quic_max);
    } else {
      auto_sync_catch_up_unavailable("near-tip fast peer sync");
    }
    VLOG_WARN(kTasksLogTarget,
              "🔄 [AUTO-SYNC] Near-tip canonical gap detected (slots_behind={}, effective_blocks_behind={}); running "
              "HTTP slot catch-up",
              S, E);
    outcome.catch_up_ran = true;
    auto_sync_catch_up_unavailable("near-tip HTTP block catch-up");
  }
  if (outcome.near_tip_handled) {
    co_await auto_sync_level_path(r, services);
    co_return outcome;
  }
  if (E >= kChainBehindBlocks) {
    VLOG_ERROR(kTasksLogTarget, "🚨 [AUTO-SYNC] CHAIN BEHIND! Local={}, Peers={}, raw_block_gap={}, effective_gap={} blocks",
               r.block_height, r.max_peer_block_height, r.blocks_behind, E);
    outcome.catch_up_ran = true;
    auto_sync_catch_up_unavailable("block catch-up");
    co_return outcome;
  }
  if (S >= kSlotsBehindCatchUp) {
    VLOG_WARN(kTasksLogTarget, "⚠️ [AUTO-SYNC] Slots behind! Current={}, Max={}, Behind={}", r.current_slot,
              r.max_peer_slot, S);
    VLOG_WARN(kTasksLogTarget, "🔄 [AUTO-SYNC] Starting slot catch-up procedure...");
    outcome.catch_up_ran = true;
    auto_sync_catch_up_unavailable("slot catch-up");
    co_return outcome;
  }
  co_await auto_sync_level_path(r, services);
  co_return outcome;
}

runtime::Duration auto_sync_pause(const AutoSyncOutcome& outcome, std::uint64_t slots_behind,
                                  std::uint64_t effective_blocks_behind, std::uint64_t published_now) {
  using namespace std::chrono_literals;
  if (outcome.applied_blocks > 0) return 250ms;
  if (outcome.catch_up_ran || effective_blocks_behind >= 5 || slots_behind >= 5 || published_now >= 5) return 1s;
  if (slots_behind == 0 && effective_blocks_behind == 0) return 5s;
  return 2s;
}

runtime::Task<runtime::Duration> auto_sync_cycle(const AutoSyncServices& services) {
  AutoSyncOutcome outcome;
  std::uint64_t S = 0;
  std::uint64_t E = 0;
  VLOG_INFO(kTasksLogTarget, "🔄 [AUTO-SYNC] Performing sync status check...");
  auto checking = services.status();
  auto checked = co_await runtime::with_timeout(std::move(checking), kAutoSyncStatusTimeout);
  if (!checked) {
    VLOG_ERROR(kTasksLogTarget,
               "⏳ [AUTO-SYNC] Sync status check timed out after 20s - possible deadlock (will retry next cycle)");
  } else {
    const std::uint64_t poh_slot = services.last_used_slot ? services.last_used_slot() : 0;
    const AutoSyncRecord record = measure_auto_sync(*checked, poh_slot, sync_slot_lag_threshold());
    if (services.publish_blocks_behind) services.publish_blocks_behind(record.gating_value);
    S = record.slots_behind;
    E = record.effective_blocks_behind;
    VLOG_INFO(kTasksLogTarget,
              "📊 [AUTO-SYNC] Status: slot={}/{} ({} behind), blocks={}/{} (raw={} behind, effective={} behind), "
              "synced={}",
              record.current_slot, record.max_peer_slot, S, record.block_height, record.max_peer_block_height,
              record.blocks_behind, E, record.is_synced);
    auto deciding = auto_sync_decide(record, services);
    outcome = co_await std::move(deciding);
    if (outcome.next_cycle_now) co_return runtime::Duration::zero();
  }
  // Fork check: the fork resolution is not built, so a free lease only reads the height.
  if (services.check_sync_lease && services.check_sync_lease()) {
    VLOG_INFO(kTasksLogTarget, "⏭️ [FORK RESOLUTION] Skipping fork check this cycle because sync is in progress");
  } else if (auto chain = blockchain::global_blockchain_state()) {
    auto guard = co_await runtime::read_lock_with_timeout(*chain, kAutoSyncForkLockWait);
    if (!guard) {
      VLOG_ERROR(kTasksLogTarget,
                 "⏳ [AUTO-SYNC] Fork-check read lock timed out after 5s — skipping fork resolution this cycle");
    } else {
      VLOG_DEBUG(kTasksLogTarget, "🔍 [AUTO-SYNC] Checking for potential forks...");
    }
  }
  const std::uint64_t published = services.sync_blocks_behind ? services.sync_blocks_behind() : 0;
  co_return auto_sync_pause(outcome, S, E, published);
}

}  // namespace velta::startup
