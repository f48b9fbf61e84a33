#include "poh/poh_ticker.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "blockchain/state/recent_hashes.hpp"
#include "crypto/blake3.hpp"
#include "poh/log_target.hpp"
#include "poh/poh_service.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_manager.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::poh {
namespace {

std::atomic<bool> g_poh_loop_started{false};

// POH_DEBUG_TICKS exactly "1" or "true" in any case; read at every tick.
bool poh_debug_ticks() { return util::flag_one_or_true("POH_DEBUG_TICKS"); }

constexpr std::string_view kPohChannelClosedText = "channel closed";

void on_new_slot_hash(std::uint64_t slot, const Hash32& current) {
  const Hash32 hash = derive_slot_hash(current, slot);
  POH_SLOT_HASHES().record(hash, slot, [&] { blockchain::record_recent_hash(hash, slot); });
  VLOG_TRACE(kLogTarget, "Updated RECENT_HASHES with PoH-derived hash for slot {}", slot);
}

}  // namespace

void PohSlotHashWindow::record_locked(const Hash32& hash, std::uint64_t slot) {
  oldest_first_.push_back(PohSlotHash{hash, slot});
  while (!oldest_first_.empty()) {
    const std::uint64_t front = oldest_first_.front().slot;
    const std::uint64_t below = front > slot ? 0 : slot - front;
    if (below <= kPohSlotHashHorizon) break;
    oldest_first_.pop_front();
  }
  while (oldest_first_.size() > kPohSlotHashCapacity) oldest_first_.pop_front();
}

std::vector<PohSlotHash> PohSlotHashWindow::entries() const {
  std::lock_guard lock(mutex_);
  return {oldest_first_.begin(), oldest_first_.end()};
}

PohSlotHashWindow& POH_SLOT_HASHES() {
  static PohSlotHashWindow window;
  return window;
}

Hash32 derive_slot_hash(const Hash32& current_hash, std::uint64_t slot) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(slot >> (8 * i));
  return crypto::blake3_keyed(current_hash, ByteView(le, sizeof le));
}

std::uint64_t poh_tick_interval_ms(std::uint64_t slot_ms) {
  const std::uint64_t interval = slot_ms / kPohTicksPerSlot;
  return interval == 0 ? 1 : interval;
}

void start_poh_loop(runtime::TaskGroup& group, std::shared_ptr<PohService> service,
                    std::shared_ptr<sync::SlotManager> manager, std::shared_ptr<vornic::SlotTickChannel> slot_ticks) {
  if (g_poh_loop_started.exchange(true)) {
    VLOG_ERROR(kLogTarget, "CRITICAL: Attempted to start a second PoH loop! Ignoring to prevent fork.");
    return;
  }
  VLOG_INFO(kLogTarget, "PoH loop started (singleton guard active)");
  group.try_spawn(handle_poh_tick(std::move(service), std::move(manager), std::move(slot_ticks)));
}

runtime::Task<void> handle_poh_tick(std::shared_ptr<PohService> service, std::shared_ptr<sync::SlotManager> manager,
                                    std::shared_ptr<vornic::SlotTickChannel> slot_ticks) {
  std::optional<runtime::BroadcastReceiver<PohTick>> ticks;
  ticks.emplace(service->tick_sender().subscribe());
  for (;;) {
    auto received = co_await ticks->recv();
    if (!received) {
      if (received.error().kind == runtime::BroadcastRecvError::Kind::lagged) {
        VLOG_WARN(kLogTarget, "Missed {} PoH tick(s) – continuing", received.error().missed);
        continue;
      }
      VLOG_ERROR(kLogTarget, "PoH tick channel closed; resubscribing to restore slot advancement");
      // A channel closed for good would answer at once: pause instead of spinning.
      co_await runtime::sleep(std::chrono::milliseconds(100));
      ticks.reset();
      ticks.emplace(service->tick_sender().subscribe());
      continue;
    }
    const bool debug = poh_debug_ticks();
    if (debug) {
      VLOG_INFO(kLogTarget, "[PoH DEBUG] Incoming tick: tick_in_slot(before)={}/{}", manager->tick_in_slot() + 1,
                manager->ticks_per_slot());
    }
    const sync::SlotAdvance advance = manager->on_poh_tick();
    if (!advance.advanced) {
      if (debug) {
        VLOG_TRACE(kLogTarget, "[PoH DEBUG] tick_in_slot(after)={}/{} (no slot advance)", manager->tick_in_slot(),
                   manager->ticks_per_slot());
      }
      continue;
    }
    const std::uint64_t slot = advance.slot;
    VLOG_DEBUG(kLogTarget, "Advanced to slot {}", slot);
    on_new_slot_hash(slot, current_poh_hash(*service));
    if (!slot_ticks) {
      VLOG_TRACE(kLogTarget, "PoH advanced slot {} without consensus forwarding", slot);
      continue;
    }
    if (co_await slot_ticks->send(vornic::SlotTick{slot})) {
      VLOG_DEBUG(kLogTarget, "PoH: Successfully sent SlotTick({})", slot);
    } else {
      VLOG_ERROR(kLogTarget, "PoH: Failed to send SlotTick({}) to consensus: {} - CONTINUING ANYWAY", slot,
                 kPohChannelClosedText);
    }
  }
}

runtime::Task<void> poh_tick_producer(std::shared_ptr<PohService> service) {
  const std::uint64_t interval_ms = poh_tick_interval_ms(sync::slot_duration_ms());
  VLOG_INFO(kLogTarget, "PoH tick producer starting ({}ms interval)", interval_ms);
  runtime::Interval interval(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(interval_ms),
                             runtime::MissedTicks::burst);
  std::uint64_t sent = 0;
  std::uint32_t failures = 0;
  for (;;) {
    co_await interval.tick();
    const std::size_t receivers = service->tick_sender().send(PohTick{});
    if (receivers > 0) {
      failures = 0;
      ++sent;
      if (sent % kPohHeartbeatTicks == 0) {
        VLOG_INFO(kLogTarget, "PoH producer heartbeat: {} ticks sent, {} active receivers", sent, receivers);
      }
      continue;
    }
    ++failures;
    VLOG_ERROR(kLogTarget, "PoH producer: Failed to broadcast tick #{}: {} (consecutive errors: {})", sent,
               kPohChannelClosedText, failures);
    if (failures > kPohMaxConsecutiveSendFailures) {
      VLOG_ERROR(kLogTarget, "PoH producer: Too many consecutive errors ({}), stopping producer", failures);
      VLOG_ERROR(kLogTarget, "PoH tick producer STOPPED after {} ticks - THIS SHOULD NEVER HAPPEN!", sent);
      co_return;
    }
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
}

runtime::Task<void> poh_watchdog(std::shared_ptr<sync::SlotManager> manager) {
  VLOG_INFO(kLogTarget, "PoH watchdog started - monitoring slot advancement every 10s");
  const auto ex = co_await boost::asio::this_coro::executor;
  std::uint64_t last = manager->current_slot();
  auto last_check = runtime::now(ex);
  std::uint32_t stalls = 0;
  for (;;) {
    co_await runtime::sleep(std::chrono::seconds(10));
    const std::uint64_t current = manager->current_slot();
    const auto now = runtime::now(ex);
    const double elapsed = std::chrono::duration<double>(now - last_check).count();
    if (current > last) {
      if (stalls != 0) {
        VLOG_INFO(kLogTarget, "POH WATCHDOG: Slot advancement resumed (was stalled for {} checks)", stalls);
      }
      stalls = 0;
      const std::uint64_t advanced = current - last;
      const double rate = elapsed > 0 ? static_cast<double>(advanced) / elapsed : 0.0;
      VLOG_INFO(kLogTarget, "POH WATCHDOG: Healthy - {} slots in {:.1f}s ({:.2f} slots/sec)", advanced, elapsed, rate);
    } else {
      ++stalls;
      VLOG_ERROR(kLogTarget, "POH WATCHDOG: Slot STALLED at {} for {} seconds (stall count: {})", current,
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_check).count(), stalls);
      if (stalls > 5) {
        VLOG_ERROR(kLogTarget,
                   "POH WATCHDOG: CRITICAL - Slots frozen for {} checks! System needs restart or intervention.", stalls);
      }
    }
    last = current;
    last_check = now;
  }
}

namespace testing {
void reset_poh_loop_guard() { g_poh_loop_started.store(false); }
}  // namespace testing

}  // namespace velta::poh
