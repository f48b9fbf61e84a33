#include "vornic/bft_slot_handler.hpp"

#include "metrics/metrics.hpp"
#include "sync/sync_status.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::vornic {
namespace {

std::uint64_t bft_handler_env(const char* name, std::uint64_t fallback) {
  return util::env_unsigned<std::uint64_t>(name, fallback);
}

// Keeps the handler alive while its loop runs.
runtime::Task<void> bft_handler_run(std::shared_ptr<BftSlotHandler> handler) { co_await handler->run(); }

}  // namespace

BftSlotHandlerSettings BftSlotHandlerSettings::from_env() {
  BftSlotHandlerSettings s;
  s.task_timeout_ms = bft_handler_env("VELTA_BFT_SLOT_TASK_TIMEOUT_MS", s.task_timeout_ms);
  s.lock_timeout_ms = bft_handler_env("VELTA_BFT_LOCK_TIMEOUT_MS", s.lock_timeout_ms);
  s.vote_lock_timeout_ms = bft_handler_env("VELTA_BFT_VOTE_LOCK_TIMEOUT_MS", s.vote_lock_timeout_ms);
  return s;
}

std::uint64_t bft_sync_pause_blocks_behind() {
  return bft_handler_env("BFT_SYNC_PAUSE_BLOCKS_BEHIND", kDefaultBftSyncPauseBlocksBehind);
}
std::uint64_t bft_sync_pause_slot_lag() { return bft_handler_env("BFT_SYNC_PAUSE_SLOT_LAG", kDefaultBftSyncPauseSlotLag); }

BftSlotHandler::BftSlotHandler(boost::asio::any_io_executor executor, EngineHandle engine,
                               std::shared_ptr<SlotTickChannel> ticks, BftSlotHandlerSettings settings,
                               BftSlotHandlerDeps deps)
    : engine_(std::move(engine)),
      ticks_(std::move(ticks)),
      settings_(settings),
      deps_(std::move(deps)),
      permits_(std::make_shared<runtime::Semaphore>(kBftSlotTaskPermits)),
      // Room beyond the permits: a finished task may leave the group just after its permit.
      slot_tasks_(executor, 2 * kBftSlotTaskPermits),
      broadcasts_(executor, kBftMaxSlotBroadcasts) {
  if (!deps_.sync_active) deps_.sync_active = [] { return sync::check_sync_lease(); };
  if (!deps_.blocks_behind) deps_.blocks_behind = [] { return sync::sync_blocks_behind(); };
  if (!deps_.local_tip_slot) deps_.local_tip_slot = [] { return metrics::metric_cells().local_latest_slot.load(); };
  if (!deps_.run_slot_task) {
    deps_.run_slot_task = [](BftSlotTaskLaunch launch) { return run_bft_slot_task(std::move(launch)); };
  }
  if (!deps_.slot_broadcast) {
    deps_.slot_broadcast = [](std::uint64_t slot, EngineHandle engine) {
      return cap_broadcast_finalized_slot(slot, std::move(engine), process_slot_broadcast_deps());
    };
  }
}

runtime::Task<void> BftSlotHandler::run() {
  VLOG_INFO(kEngineLogTarget,
            "[BFT SLOT HANDLER] Started slot handler receiver loop (semaphore={}, task_timeout={}ms, lock_timeout={}ms, "
            "vote_lock_timeout={}ms)",
            kBftSlotTaskPermits, settings_.task_timeout_ms, settings_.lock_timeout_ms, settings_.vote_lock_timeout_ms);
  for (;;) {
    auto tick = co_await ticks_->recv();
    if (!tick) break;
    (void)handle_tick(tick->slot);
  }
  VLOG_ERROR(kEngineLogTarget, "BFT SlotTick receiver loop ended!");
}

BftTickOutcome BftSlotHandler::handle_tick(std::uint64_t slot) {
  ++total_received_;
  std::uint64_t highest = highest_seen_.load();
  while (highest < slot && !highest_seen_.compare_exchange_weak(highest, slot)) {
  }
  highest = highest_seen_.load();
  if (total_received_ % 100 == 0 || slot % 50 == 0) {
    VLOG_INFO(kEngineLogTarget, "[BFT RECV] slot={} (total_received={}, highest_seen={})", slot, total_received_,
              highest);
  }
  if (highest > slot && highest - slot > kBftStaleWindowSlots) {
    VLOG_DEBUG(kEngineLogTarget, "[BFT SKIP] Skipping stale slot {} (highest={})", slot, highest);
    return BftTickOutcome::Stale;
  }

  const bool sync_active = deps_.sync_active();
  const std::uint64_t behind = deps_.blocks_behind();
  const std::uint64_t threshold = bft_sync_pause_blocks_behind();
  if (behind > threshold) {
    VLOG_DEBUG(kEngineLogTarget,
               "[BFT SYNC PAUSE] Skipping slot {} — canonical replay reports {} blocks behind (threshold {}, "
               "sync_active={})",
               slot, behind, threshold, sync_active);
    return BftTickOutcome::BlocksBehindPause;
  }

  const std::uint64_t tip = deps_.local_tip_slot();
  const std::uint64_t slot_lag = tip != 0 && slot >= tip ? slot - tip : 0;
  const std::uint64_t lag_threshold = bft_sync_pause_slot_lag();
  if (sync_active && slot_lag > lag_threshold) {
    VLOG_DEBUG(kEngineLogTarget, "[BFT SYNC PAUSE] Skipping slot {} — local tip {} (slot_lag={}, threshold={})", slot,
               tip, slot_lag, lag_threshold);
    return BftTickOutcome::SlotLagPause;
  }

  if (deps_.blocks_behind() > kBftFarBehindBlocks) {
    if (slot % kBftThrottleDivisor != 0) {
      VLOG_DEBUG(kEngineLogTarget, "[BFT THROTTLE] Skipping slot {} — node is syncing and far behind on blocks", slot);
      return BftTickOutcome::Throttled;
    }
    VLOG_INFO(kEngineLogTarget, "[BFT THROTTLE] Processing slot {} (1-in-3) while node is syncing", slot);
  }

  if (slot % kBftBroadcastDivisor == 0 && !broadcasts_.try_spawn(deps_.slot_broadcast(slot, engine_))) {
    VLOG_DEBUG(kEngineLogTarget, "[SLOT BROADCAST] Skipping slot {}: {} slot broadcasts still running", slot,
               kBftMaxSlotBroadcasts);
  }

  auto permit = permits_->try_acquire();
  if (!permit) {
    VLOG_WARN(kEngineLogTarget, "[BFT BUSY] Skipping slot {} - all BFT task slots busy (semaphore exhausted)", slot);
    return BftTickOutcome::Busy;
  }
  BftSlotTaskLaunch launch;
  launch.permits = permits_;
  launch.permit = std::move(permit);
  launch.slot = slot;
  launch.task_timeout_ms = settings_.task_timeout_ms;
  launch.lock_timeout_ms = settings_.lock_timeout_ms;
  launch.vote_lock_timeout_ms = settings_.vote_lock_timeout_ms;
  launch.engine = engine_;
  if (!slot_tasks_.try_spawn(deps_.run_slot_task(std::move(launch)))) {
    VLOG_WARN(kEngineLogTarget, "[BFT BUSY] Skipping slot {} - all BFT task slots busy (semaphore exhausted)", slot);
    return BftTickOutcome::Busy;
  }
  return BftTickOutcome::Started;
}

runtime::Task<void> BftSlotHandler::stop() {
  co_await slot_tasks_.stop();
  co_await broadcasts_.stop();
}

std::shared_ptr<BftSlotHandler> spawn_bft_slot_handler(boost::asio::any_io_executor executor,
                                                       runtime::TaskGroup& group, EngineHandle engine,
                                                       std::shared_ptr<SlotTickChannel> ticks) {
  auto handler = std::make_shared<BftSlotHandler>(std::move(executor), std::move(engine), std::move(ticks),
                                                  BftSlotHandlerSettings::from_env());
  if (!group.try_spawn(bft_handler_run(handler))) return nullptr;
  return handler;
}

}  // namespace velta::vornic
