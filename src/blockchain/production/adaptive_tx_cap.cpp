#include "blockchain/production/adaptive_tx_cap.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "blockchain/log_target.hpp"
#include "metrics/metrics.hpp"
#include "sync/slot_clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::blockchain::production {
namespace {

std::atomic<std::uint64_t> adaptive_cap_current{0};
std::atomic<std::uint64_t> adaptive_cap_grow_streak{0};
std::atomic<std::uint64_t> adaptive_cap_shrink_streak{0};

// Unsigned grammar; 0, unset or invalid give the fallback.
std::uint64_t adaptive_cap_positive(const char* name, std::uint64_t fallback) {
  auto v = util::env_unsigned<std::uint64_t>(name, 0);
  return v == 0 ? fallback : v;
}

bool adaptive_cap_enabled() {
  auto text = util::env_text("VELTA_ADAPTIVE_TX_BLOCK_CAP");
  if (!text) return true;
  static constexpr std::string_view off[] = {"false", "FALSE", "no", "NO", "0"};
  return std::find(std::begin(off), std::end(off), std::string_view(*text)) == std::end(off);
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t adaptive_cap_clamp(std::uint64_t v, const AdaptiveTxCapSettings& s) {
  return v < s.floor ? s.floor : std::min(v, s.ceiling);
}

}  // namespace

AdaptiveTxCapSettings adaptive_tx_cap_settings() {
  AdaptiveTxCapSettings s;
  s.enabled = adaptive_cap_enabled();
  s.ceiling = std::min(adaptive_cap_positive("VELTA_MAX_TXS_PER_BLOCK_SOFT", 256), kAdaptiveTxCapHardCeiling);
  s.floor = std::min(s.ceiling, adaptive_cap_positive("VELTA_ADAPTIVE_TX_BLOCK_MIN_CAP", 100));
  s.initial = adaptive_cap_clamp(adaptive_cap_positive("VELTA_ADAPTIVE_TX_BLOCK_INITIAL_CAP", 256), s);
  s.grow_streak = adaptive_cap_positive("VELTA_ADAPTIVE_TX_BLOCK_GROW_STREAK", 2);
  s.shrink_streak = adaptive_cap_positive("VELTA_ADAPTIVE_TX_BLOCK_SHRINK_STREAK", 2);
  return s;
}

namespace {

std::uint64_t adaptive_cap_current_for(const AdaptiveTxCapSettings& s) {
  std::uint64_t result = s.ceiling;
  if (s.enabled) {
    std::uint64_t expected = 0;
    if (adaptive_cap_current.compare_exchange_strong(expected, s.initial)) {
      result = s.initial;
    } else {
      result = adaptive_cap_clamp(expected, s);
    }
  }
  metrics::metric_cells().adaptive_tx_cap_current.store(result);
  return result;
}

// Stores a new cap as the current and the published one and counts the change.
void adaptive_cap_move_to(std::uint64_t next, metrics::Cell& changes) {
  adaptive_cap_current.store(next);
  metrics::metric_cells().adaptive_tx_cap_current.store(next);
  changes.add();
}

}  // namespace

std::uint64_t current_adaptive_tx_cap() { return adaptive_cap_current_for(adaptive_tx_cap_settings()); }

void update_adaptive_tx_cap_with(std::uint64_t slot, std::uint64_t tx_count, std::uint64_t elapsed_ms, bool success,
                                 std::uint64_t slot_ms, std::uint64_t finalized_slot) {
  const auto s = adaptive_tx_cap_settings();
  if (!s.enabled || tx_count == 0) return;
  const std::uint64_t cur = adaptive_cap_clamp(adaptive_cap_current_for(s), s);
  slot_ms = std::max<std::uint64_t>(slot_ms, 1);
  const std::uint64_t lag = slot > finalized_slot ? slot - finalized_slot : 0;
  const bool fast = sat_mul(elapsed_ms, 100) < sat_mul(slot_ms, 80);
  auto& cells = metrics::metric_cells();
  if (fast && success) {
    adaptive_cap_shrink_streak.store(0);
    const bool qualifies = cur < s.ceiling && sat_mul(tx_count, 100) >= sat_mul(cur, 80) &&
                           sat_mul(elapsed_ms, 100) <= sat_mul(slot_ms, 60) && lag < 5;
    if (!qualifies) {
      adaptive_cap_grow_streak.store(0);
      return;
    }
    if (adaptive_cap_grow_streak.fetch_add(1) + 1 < s.grow_streak) return;
    const std::uint64_t next = std::min(sat_mul(cur, 2), s.ceiling);
    adaptive_cap_grow_streak.store(0);
    if (next <= cur) return;
    adaptive_cap_move_to(next, cells.adaptive_tx_cap_increases_total);
    VLOG_WARN(kChainLogTarget,
              "[ADAPTIVE TX CAP] increasing {} -> {} after {} healthy saturated blocks (slot={}, txs={}, "
              "elapsed={}ms, finality_lag={})",
              cur, next, s.grow_streak, slot, tx_count, elapsed_ms, lag);
    return;
  }
  adaptive_cap_grow_streak.store(0);
  if (adaptive_cap_shrink_streak.fetch_add(1) + 1 < s.shrink_streak) return;
  adaptive_cap_shrink_streak.store(0);
  const std::uint64_t next = std::max(cur / 2, s.floor);
  if (next >= cur) return;
  adaptive_cap_move_to(next, cells.adaptive_tx_cap_decreases_total);
  VLOG_WARN(kChainLogTarget,
            "[ADAPTIVE TX CAP] reducing {} -> {} after {} consecutive slow/failed transaction blocks (slot={}, "
            "txs={}, elapsed={}ms/{}ms, finality_lag={}, success={})",
            cur, next, s.shrink_streak, slot, tx_count, elapsed_ms, slot_ms, lag, success);
}

void update_adaptive_tx_cap(std::uint64_t slot, std::uint64_t tx_count, std::uint64_t elapsed_ms, bool success) {
  update_adaptive_tx_cap_with(slot, tx_count, elapsed_ms, success, sync::slot_duration_ms(),
                              vornic::global_finalized_slot());
}

void reset_adaptive_tx_cap_state() {
  adaptive_cap_current.store(0);
  adaptive_cap_grow_streak.store(0);
  adaptive_cap_shrink_streak.store(0);
}

}  // namespace velta::blockchain::production
