#include "sync/sync_status.hpp"

#include "metrics/metrics.hpp"
#include "util/clock.hpp"

namespace velta::sync {
namespace {
std::atomic<std::uint64_t> g_sync_backlog_updated_at{0};
std::atomic<std::uint64_t> g_sync_backlog_decreased_at{0};
}  // namespace

std::uint64_t blocks_behind() { return metrics::metric_cells().blocks_behind.load(); }

void set_blocks_behind(std::uint64_t blocks) {
  const std::uint64_t previous = metrics::metric_cells().blocks_behind.exchange(blocks);
  const std::uint64_t now = util::unix_seconds();
  g_sync_backlog_updated_at.store(now, std::memory_order_relaxed);
  if (blocks < previous) g_sync_backlog_decreased_at.store(now, std::memory_order_relaxed);
}

std::uint64_t blocks_behind_updated_at_secs() { return g_sync_backlog_updated_at.load(std::memory_order_relaxed); }
std::uint64_t blocks_behind_decreased_at_secs() { return g_sync_backlog_decreased_at.load(std::memory_order_relaxed); }

void mark_blocks_behind_decrease_seen(std::uint64_t now_secs) {
  std::uint64_t expected = 0;
  g_sync_backlog_decreased_at.compare_exchange_strong(expected, now_secs, std::memory_order_relaxed);
}

std::uint64_t sync_blocks_behind_estimate() {
  const std::uint64_t updated = blocks_behind_updated_at_secs();
  const std::uint64_t now = util::unix_seconds();
  if (updated == 0 || now < updated || now - updated > kBlocksBehindFreshSecs) return 0;
  return blocks_behind();
}

bool check_sync_lease() { return false; }

std::atomic<bool>& catch_up_owns_live_slots() {
  static std::atomic<bool> owned{false};
  return owned;
}

std::atomic<bool>& block_sync_active() {
  static std::atomic<bool> active{false};
  return active;
}

}  // namespace velta::sync
