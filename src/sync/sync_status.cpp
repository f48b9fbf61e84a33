#include "sync/sync_status.hpp"

#include "sync/sync_lease.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "metrics/metrics.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {
constexpr std::string_view kLeaseLogTarget = "velta_blockchain::sync::auto_sync";

std::atomic<std::uint64_t> g_sync_backlog_updated_at{0};
std::atomic<std::uint64_t> g_sync_backlog_decreased_at{0};

std::atomic<std::uint64_t> g_lease_generation{0};
std::atomic<std::uint64_t> g_lease_started_at{0};
std::atomic<std::uint64_t> g_lease_progress_at{0};
std::atomic<std::uint64_t> g_loaded_chain_tip_slot{0};

std::mutex g_trust_source_mutex;
std::function<bool()> g_post_snapshot_trust;

void clear_lease_fields() {
  block_sync_active().store(false);
  g_lease_started_at.store(0);
  g_lease_progress_at.store(0);
  catch_up_owns_live_slots().store(false);
}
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

std::optional<std::uint64_t> sync_env_u64(const char* name) {
  const auto text = util::env_text(name);
  if (!text) return std::nullopt;
  return util::parse_unsigned_u64(util::trim_white_space(*text));
}

std::uint64_t sync_stall_timeout_secs() {
  const auto value = sync_env_u64("VELTA_SYNC_STALL_TIMEOUT_SECS");
  if (!value) return kSyncStallTimeoutDefaultSecs;
  return std::clamp(*value, kSyncStallTimeoutMinSecs, kSyncStallTimeoutMaxSecs);
}

std::optional<SyncLeaseToken> acquire_sync_lease() {
  bool expected = false;
  if (!block_sync_active().compare_exchange_strong(expected, true)) return std::nullopt;
  const SyncLeaseToken token = g_lease_generation.fetch_add(1) + 1;
  const std::uint64_t now = util::unix_seconds();
  g_lease_started_at.store(now);
  g_lease_progress_at.store(now);
  return token;
}

bool sync_lease_is_current(SyncLeaseToken token) {
  return block_sync_active().load() && g_lease_generation.load() == token;
}

void touch_sync_lease(SyncLeaseToken token) {
  if (sync_lease_is_current(token)) g_lease_progress_at.store(util::unix_seconds());
}

void release_sync_lease(SyncLeaseToken token) {
  if (g_lease_generation.load() == token) clear_lease_fields();
}

bool check_sync_lease() {
  if (!block_sync_active().load()) return false;
  const std::uint64_t started = g_lease_started_at.load();
  const std::uint64_t progress = g_lease_progress_at.load();
  const std::uint64_t last_activity = std::max(started, progress);
  if (last_activity == 0) return true;
  const std::uint64_t now = util::unix_seconds();
  const std::uint64_t timeout = sync_stall_timeout_secs();
  const std::uint64_t silent = now > last_activity ? now - last_activity : 0;
  if (silent <= timeout) return true;
  if (g_lease_progress_at.load() != progress) return true;
  VLOG_WARN(kLeaseLogTarget, "⏱️ [SYNC] Sync owner made no progress for >{}s (lease_age={}s) — invalidating stale lease",
            timeout, now > started ? now - started : 0);
  g_lease_generation.fetch_add(1);
  clear_lease_fields();
  return false;
}

std::uint64_t sync_lease_generation() { return g_lease_generation.load(); }

std::atomic<bool>& catch_up_owns_live_slots() {
  static std::atomic<bool> owned{false};
  return owned;
}

std::atomic<bool>& block_sync_active() {
  static std::atomic<bool> active{false};
  return active;
}

void record_loaded_chain_tip_slot(std::uint64_t slot) {
  g_loaded_chain_tip_slot.store(slot);
  VLOG_INFO(kLeaseLogTarget, "🧭 [STARTUP SYNC] Recorded loaded chain tip slot: {}", slot);
}

std::uint64_t loaded_chain_tip_slot() { return g_loaded_chain_tip_slot.load(); }

void set_post_snapshot_trust_source(std::function<bool()> source) {
  std::lock_guard lock(g_trust_source_mutex);
  g_post_snapshot_trust = std::move(source);
}

bool bootstrap_trust_active() {
  std::function<bool()> source;
  {
    std::lock_guard lock(g_trust_source_mutex);
    source = g_post_snapshot_trust;
  }
  if (util::env_flag_enabled("VELTA_FORCE_DISABLE_POST_SNAPSHOT_QUARANTINE")) return false;
  return source && source();
}

bool sync_backlog_active() { return check_sync_lease() && sync_blocks_behind() >= kSyncBacklogActiveBlocks; }

}  // namespace velta::sync
