#include "sync/slot_manager.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "metrics/metrics.hpp"
#include <boost/asio/this_coro.hpp>

#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "storage/chain_stand_ins.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_state_file.hpp"
#include "sync/sync_status.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

std::atomic<bool> g_slot_manager_wall_cap_warned{false};
std::atomic<bool> g_slot_manager_future_sync_warned{false};
std::atomic<bool> g_slot_manager_capped_catchup_warned{false};

std::mutex g_slot_manager_global_mutex;
std::shared_ptr<SlotManager> g_slot_manager_global;
std::atomic<SlotManager*> g_slot_manager_global_raw{nullptr};

std::mutex g_slot_manager_startup_sync_mutex;
bool g_slot_manager_startup_sync_loaded = false;
std::optional<std::string> g_slot_manager_startup_sync;

void count_slot_drift_rejection() { metrics::metric_cells().slot_drift_rejections_total.add(); }

std::string optional_slot_text(const std::optional<std::uint64_t>& slot) {
  return slot ? fmt::format("Some({})", *slot) : std::string("None");
}

bool slot_debug_enabled() {
  static const bool enabled = util::flag_one_or_true("POH_DEBUG_TICKS") || util::flag_one_or_true("SLOT_DEBUG");
  return enabled;
}

std::uint64_t slot_manager_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

SlotManager::SlotManager(std::string state_path, std::uint64_t ticks_per_slot)
    : state_path_(std::move(state_path)), ticks_per_slot_(std::max<std::uint64_t>(ticks_per_slot, 1)) {
  const std::filesystem::path parent = std::filesystem::path(state_path_).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) VLOG_WARN(kSlotLogTarget, "Failed to create slot state directory for {}: {}", state_path_, ec.message());
  }
  const std::uint64_t persisted = read_slot_file(state_path_).value_or(0);
  std::uint64_t start = persisted;
  const auto wall = wall_clock_slot();
  if (wall) {
    if (persisted == 0) {
      start = *wall;
    } else if (persisted > *wall + kMaxFutureSlotDrift) {
      VLOG_WARN(kSlotLogTarget,
                "Persisted local slot {} from {} is ahead of wall-clock slot {} by more than {}; clamping startup slot "
                "to wall-clock slot {} until the trusted local ledger tip can reseed PoH",
                persisted, state_path_, *wall, kMaxFutureSlotDrift, *wall);
      count_slot_drift_rejection();
      if (auto written = persist_slot_now(*wall); !written) {
        VLOG_WARN(kSlotLogTarget,
                  "[CONSENSUS CLOCK] Failed to persist clamped startup slot {} over stale future slot {}: {}", *wall,
                  persisted, written.error());
      }
      start = *wall;
    }
  }
  VLOG_INFO(kSlotLogTarget, "[SLOT-DIAG] SlotManager initialized with slot {} from {} (wall={})", start, state_path_,
            optional_slot_text(wall));
  current_slot_.store(start);
}

SlotAdvance SlotManager::on_poh_tick() {
  const std::uint64_t genesis_s = installed_genesis_seconds();
  if (genesis_s != 0) {
    const std::uint64_t genesis_ms =
        genesis_s > std::numeric_limits<std::uint64_t>::max() / 1'000 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : genesis_s * 1'000;
    if (util::unix_millis() < genesis_ms) {
      tick_in_slot_.store(0);
      return {};
    }
  }
  const bool debug = slot_debug_enabled();
  std::uint64_t n = tick_in_slot_.fetch_add(1) + 1;
  if (debug && (n == 1 || n % 4 == 0 || n + 1 == ticks_per_slot_ || n >= ticks_per_slot_)) {
    VLOG_INFO(kSlotLogTarget, "🪙 [SLOT DEBUG] tick_in_slot progressed: before={} after={} / {} (slot={})", n - 1, n,
              ticks_per_slot_, current_slot_.load());
  }
  if (n < ticks_per_slot_) return {};
  VLOG_TRACE(kSlotLogTarget, "slot_boundary_reached current_slot={}", current_slot_.load());
  if (debug) {
    VLOG_INFO(kSlotLogTarget, "🪙 [SLOT DEBUG] tick boundary reached ({} >= {}), advancing slot", n, ticks_per_slot_);
  }
  // Claim one boundary: take one slot's worth of ticks off the count. Ticks counted by others
  // meanwhile stay counted; whoever finds the count below a slot's worth stops.
  while (!tick_in_slot_.compare_exchange_weak(n, n - ticks_per_slot_)) {
    if (n < ticks_per_slot_) return {};
  }
  if (const auto wall = wall_clock_slot()) {
    const std::uint64_t cap = *wall + kMaxLocalProductionSlotDrift;
    const std::uint64_t current = current_slot_.load();
    if (current >= cap) {
      if (!g_slot_manager_wall_cap_warned.exchange(true)) {
        count_slot_drift_rejection();
        VLOG_WARN(kSlotLogTarget,
                  "[CONSENSUS CLOCK] Runtime slot {} reached local-production wall-clock cap {} (wall={}, "
                  "production_drift_limit={}); pausing PoH advancement until wall clock catches up",
                  current, cap, *wall, kMaxLocalProductionSlotDrift);
      }
      return {};
    }
    g_slot_manager_wall_cap_warned.store(false);
  }
  const std::uint64_t next = current_slot_.fetch_add(1) + 1;
  VLOG_DEBUG(kSlotLogTarget, "slot_advanced new_slot={}", next);
  if (next % 100 == 0) VLOG_INFO(kSlotLogTarget, "Slot updated to {}", next);
  return {true, next};
}

bool SlotManager::sync_to_slot(std::uint64_t network_slot) {
  for (;;) {
    std::uint64_t current = current_slot_.load();
    const bool relaxed = startup_window_open().load() || startup_sync_mode().has_value();
    const bool sync_active = check_sync_lease() || block_sync_active().load();
    const std::uint64_t blocks_behind = sync_blocks_behind_estimate();
    const std::uint64_t threshold = util::env_unsigned<std::uint64_t>("SLOT_GUARD_CATCHUP_BLOCKS", kDefaultCatchupBlocks);
    const auto wall = wall_clock_slot();
    if (wall) {
      const std::uint64_t max_allowed =
          production_wall_cap().value_or(slot_manager_saturating_add(*wall, kMaxLocalProductionSlotDrift));
      if (max_allowed < current && !g_slot_manager_wall_cap_warned.exchange(true)) {
        count_slot_drift_rejection();
        VLOG_WARN(kSlotLogTarget,
                  "[SLOT GUARD] Runtime slot is ahead of wall-clock before network sync: current={} wall={} "
                  "max_allowed={} drift_limit={}; preserving monotonic clock and waiting for wall clock catch-up",
                  current, *wall, max_allowed, kMaxLocalProductionSlotDrift);
      }
      if (max_allowed < network_slot && !relaxed) {
        count_slot_drift_rejection();
        if (!g_slot_manager_future_sync_warned.exchange(true)) {
          VLOG_WARN(kSlotLogTarget,
                    "🚨 [SLOT GUARD] Rejecting future network slot sync: current={} network={} wall={} max_allowed={} "
                    "drift_limit={}",
                    current, network_slot, *wall, max_allowed, kMaxLocalProductionSlotDrift);
        }
        return false;
      }
      if (max_allowed >= network_slot || (blocks_behind < threshold && !sync_active)) {
        g_slot_manager_future_sync_warned.store(false);
      } else if (!g_slot_manager_capped_catchup_warned.exchange(true)) {
        VLOG_WARN(kSlotLogTarget,
                  "⚠️ [SLOT GUARD] Catch-up requested future-vs-wall slot sync but runtime network sync remains "
                  "wall-capped (current={} network={} wall={} max_allowed={} blocks_behind={} sync_active={} "
                  "catchup_threshold={})",
                  current, network_slot, *wall, max_allowed, blocks_behind, sync_active, threshold);
      }
    }
    if (current >= network_slot) {
      VLOG_INFO(kSlotLogTarget, "🔄 Local slot {} already >= network slot {}, no sync needed", current, network_slot);
      return false;
    }
    const std::uint64_t diff = network_slot - current;
    const std::uint64_t max_jump = relaxed ? kRelaxedSlotJump : kStrictSlotJump;
    if (diff > max_jump) {
      VLOG_WARN(kSlotLogTarget,
                "🚨 [SLOT GUARD] Rejecting suspicious slot jump: {} -> {} (diff={}, max_jump={}, relaxed={})", current,
                network_slot, diff, max_jump, relaxed);
      count_slot_drift_rejection();
      return false;
    }
    if (diff > 100'000) {
      VLOG_WARN(kSlotLogTarget, "🚨 [EMERGENCY SYNC] Massive slot jump detected: {} -> {} (diff: {})", current,
                network_slot, diff);
      VLOG_WARN(kSlotLogTarget, "🚨 This indicates prolonged disconnection or clock drift!");
    } else if (diff > 1'000) {
      VLOG_WARN(kSlotLogTarget, "⚠️ [LARGE SYNC] Significant slot jump: {} -> {} (diff: {})", current, network_slot,
                diff);
    } else {
      VLOG_INFO(kSlotLogTarget, "🔄 [NORMAL SYNC] Slot synchronization: {} -> {} (diff: {})", current, network_slot,
                diff);
    }
    if (!current_slot_.compare_exchange_strong(current, network_slot)) continue;
    tick_in_slot_.store(0);
    VLOG_INFO(kSlotLogTarget, "✅ [SLOT-DIAG] sync_to_slot {} -> {} on {} (network consensus, wall={})", current,
              network_slot, state_path_, optional_slot_text(wall));
    return true;
  }
}

bool SlotManager::slot_guard_accepts(std::uint64_t slot, std::string_view source) {
  std::uint64_t old = current_slot_.load();
  do {
    if (old >= slot) return false;
  } while (!current_slot_.compare_exchange_weak(old, slot));
  tick_in_slot_.store(0);
  if (auto written = write_slot_file(slot_state_path(), slot); !written) {
    VLOG_WARN(kSlotLogTarget, "[CONSENSUS CLOCK] Failed to persist trusted local ledger slot {} from {}: {}", slot,
              source, written.error());
  }
  VLOG_WARN(kSlotLogTarget,
            "[SLOT-DIAG][CONSENSUS CLOCK] Seeded PoH slot from trusted local ledger tip: {} -> {} on {} ({}) wall={}",
            old, slot, state_path_, source, optional_slot_text(wall_clock_slot()));
  return true;
}

void set_global_slot_manager(std::shared_ptr<SlotManager> manager) {
  std::lock_guard lock(g_slot_manager_global_mutex);
  if (g_slot_manager_global) {
    VLOG_ERROR(kSlotLogTarget, "SlotManager was already set — ignoring duplicate initialization");
    return;
  }
  g_slot_manager_global = std::move(manager);
  g_slot_manager_global_raw.store(g_slot_manager_global.get());
  storage::set_current_slot_source(&global_current_slot);
}

std::shared_ptr<SlotManager> global_slot_manager() {
  std::lock_guard lock(g_slot_manager_global_mutex);
  return g_slot_manager_global;
}

std::uint64_t global_current_slot() {
  // The first manager is kept for the life of the process, so the raw pointer stays valid.
  SlotManager* manager = g_slot_manager_global_raw.load();
  return manager ? manager->current_slot() : 0;
}

std::atomic<bool>& startup_window_open() {
  static std::atomic<bool> open{true};
  return open;
}

std::optional<std::string> startup_sync_mode() {
  std::lock_guard lock(g_slot_manager_startup_sync_mutex);
  if (!g_slot_manager_startup_sync_loaded) {
    g_slot_manager_startup_sync = util::env_text("STARTUP_SYNC");
    g_slot_manager_startup_sync_loaded = true;
  }
  return g_slot_manager_startup_sync;
}

void set_startup_sync_mode(std::optional<std::string> value) {
  std::lock_guard lock(g_slot_manager_startup_sync_mutex);
  g_slot_manager_startup_sync = std::move(value);
  g_slot_manager_startup_sync_loaded = true;
}

bool seed_slot_from_ledger_tip(std::uint64_t tip, std::string_view source) {
  if (tip == 0 || !startup_window_open().load()) return false;
  if (const auto wall = wall_clock_slot(); wall && tip > *wall + kMaxFutureSlotDrift) {
    VLOG_WARN(kSlotLogTarget,
              "[CONSENSUS CLOCK] Local ledger tip {} from {} is more than {} slots ahead of wall-clock slot {}; "
              "preserving the trusted ledger tip and pausing PoH production until wall clock catches up",
              tip, source, kMaxFutureSlotDrift, *wall);
  }
  auto manager = global_slot_manager();
  return manager ? manager->slot_guard_accepts(tip, source) : false;
}

bool seed_startup_slot(std::uint64_t slot) {
  if (!startup_window_open().load()) return false;
  auto manager = global_slot_manager();
  if (!manager) return false;
  const std::uint64_t old = manager->current_slot();
  if (old < slot && manager->sync_to_slot(slot)) {
    VLOG_INFO(kSlotLogTarget, "🌱 [STARTUP SEED] Slot seeded from {} to {} (network consensus)", old, slot);
    return true;
  }
  return false;
}

runtime::Task<void> persist_slot_task(std::shared_ptr<SlotManager> manager) {
  runtime::Interval interval(co_await boost::asio::this_coro::executor, std::chrono::seconds(10));
  for (;;) {
    co_await interval.tick();
    const std::uint64_t slot = manager->current_slot();
    if (auto written = co_await persist_slot_async(slot); !written) {
      VLOG_WARN(kSlotLogTarget, "Failed to persist slot {} to {}: {}", slot, manager->state_path(), written.error());
    }
  }
}

void start_slot_file_writer(runtime::TaskGroup& group, std::shared_ptr<SlotManager> manager) {
  group.try_spawn(persist_slot_task(std::move(manager)));
  VLOG_INFO(kSlotLogTarget, "🔄 Periodic slot file writer started (every 10s)");
}

namespace testing {
void reset_slot_manager_globals() {
  {
    std::lock_guard lock(g_slot_manager_global_mutex);
    g_slot_manager_global_raw.store(nullptr);
    g_slot_manager_global.reset();
  }
  g_slot_manager_wall_cap_warned.store(false);
  g_slot_manager_future_sync_warned.store(false);
  g_slot_manager_capped_catchup_warned.store(false);
}
}  // namespace testing

}  // namespace velta::sync
