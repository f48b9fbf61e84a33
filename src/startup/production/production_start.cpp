#include "startup/production/production_start.hpp"

#include <condition_variable>
#include <mutex>

#include "metrics/metrics.hpp"
#include "runtime/runtime.hpp"
#include "startup/production/production_rules.hpp"
#include "startup/production/production_task.hpp"
#include "startup/value_rules.hpp"
#include "sync/slot_clock.hpp"
#include "util/clock.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"

namespace velta::startup::production {

namespace {
constexpr std::string_view kStartTarget = "velta_blockchain";
constexpr auto kWatchdogPeriod = std::chrono::seconds(15);
}  // namespace

bool production_thread_wanted(bool rpc_fullnode) {
  if (rpc_fullnode) {
    VLOG_INFO(kStartTarget, "CONSENSUS DISABLED - Running as RPC fullnode, skipping block production/BFT/finalizer");
    return false;
  }
  if (!node_type_is_validator()) {
    VLOG_INFO(kStartTarget,
              "NODE_TYPE={} — Skipping block production/BFT/finalizer (validator role only, use NODE_TYPE=validator to "
              "enable)",
              util::env_text("NODE_TYPE").value_or("fullnode"));
    return false;
  }
  if (!consensus_eligible()) {
    VLOG_WARN(kStartTarget,
              "NODE_TYPE=validator is not consensus-eligible at startup; spawning block production/BFT/finalizer in "
              "standby and runtime gates will suppress proposals until eligible");
  }
  return true;
}

void block_production_thread_main(ProductionDeps deps, std::stop_token stop) {
  runtime::RuntimeOptions options;
  options.thread_name = "block-prod-worker";
  options.worker_threads = 2;
  auto built = runtime::Runtime::create(std::move(options));
  if (!built) {
    util::fatal_error("Block Production", "Failed to build block production runtime: " + built.error(), 1);
  }
  auto rt = std::move(*built);
  try {
    rt->block_on(block_production_thread_body(std::move(deps)), std::move(stop));
  } catch (...) {
    // Cancelled by `stop`: the thread ends without a further message.
  }
}

std::optional<std::string> heartbeat_stale_detail(const HeartbeatSample& s, std::uint64_t fatal_secs,
                                                  std::uint64_t fatal_slot_lag) {
  if (s.recovery_mode || s.heartbeat_time == 0) return std::nullopt;
  const std::uint64_t age = s.now > s.heartbeat_time ? s.now - s.heartbeat_time : 0;
  const std::uint64_t wall = s.wall_slot.value_or(s.heartbeat_slot);
  const std::uint64_t lag = wall > s.heartbeat_slot ? wall - s.heartbeat_slot : 0;
  if (age > fatal_secs && lag > fatal_slot_lag) {
    return fmt::format("block production loop heartbeat stale for {}s; prod_slot={}, wall_slot={}, lag={}", age,
                       s.heartbeat_slot, wall, lag);
  }
  return std::nullopt;
}

HeartbeatSample current_heartbeat_sample() {
  const auto& cells = metrics::metric_cells();
  HeartbeatSample s;
  s.heartbeat_slot = cells.prod_last_slot.load();
  s.heartbeat_time = cells.prod_last_timestamp.load();
  s.now = util::unix_seconds();
  s.wall_slot = sync::wall_clock_slot();
  s.recovery_mode = util::recovery_mode_active();
  return s;
}

void heartbeat_watchdog_check(const HeartbeatSample& sample, std::uint64_t fatal_secs, std::uint64_t fatal_slot_lag) {
  if (auto detail = heartbeat_stale_detail(sample, fatal_secs, fatal_slot_lag)) {
    util::fatal_error("Production Heartbeat", *detail, 91);
  }
}

void heartbeat_watchdog_main(std::uint64_t fatal_secs, std::uint64_t fatal_slot_lag, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!wake.wait_for(lock, stop, kWatchdogPeriod, [] { return false; })) {
    if (stop.stop_requested()) return;
    heartbeat_watchdog_check(current_heartbeat_sample(), fatal_secs, fatal_slot_lag);
  }
}

bool launch_block_production(ProductionDeps deps, bool rpc_fullnode) {
  if (!production_thread_wanted(rpc_fullnode)) return false;
  VLOG_INFO(kStartTarget, "PRE-SPAWN: About to spawn block production task");
  VLOG_ERROR(kStartTarget, "PRE-SPAWN DEBUG: Variables cloned, spawning block production on DEDICATED runtime!");
  spawn_production_thread_or_exit([deps = std::move(deps)]() mutable { block_production_thread_main(std::move(deps)); })
      .detach();
  const std::uint64_t fatal_secs = env_u64("VELTA_PROD_HEARTBEAT_FATAL_SECS", 120);
  const std::uint64_t fatal_lag = env_u64("VELTA_PROD_HEARTBEAT_FATAL_SLOT_LAG", 256);
  if (fatal_secs != 0) {
    spawn_heartbeat_watchdog_or_exit([fatal_secs, fatal_lag] { heartbeat_watchdog_main(fatal_secs, fatal_lag); }).detach();
  }
  return true;
}

}  // namespace velta::startup::production
