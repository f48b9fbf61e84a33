#include "startup/production/production_start.hpp"

#include <condition_variable>
#include <mutex>

#include "blockchain/finality/turbo_finality.hpp"
#include "metrics/metrics.hpp"
#include "runtime/runtime.hpp"
#include "startup/production/production_rules.hpp"
#include "startup/production/production_task.hpp"
#include "staking/min_stake.hpp"
#include "startup/value_rules.hpp"
#include "sync/slot_clock.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"
#include "vornic/validator_snapshot.hpp"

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
              util::node_type().value_or("fullnode"));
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

void heartbeat_watchdog_loop(std::uint64_t fatal_secs, std::uint64_t fatal_slot_lag,
                             const std::function<bool()>& sleep_period, const std::function<HeartbeatSample()>& sample) {
  while (sleep_period()) heartbeat_watchdog_check(sample(), fatal_secs, fatal_slot_lag);
}

void heartbeat_watchdog_main(std::uint64_t fatal_secs, std::uint64_t fatal_slot_lag, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  auto sleep_period = [&] {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, kWatchdogPeriod, [] { return false; });
    return !stop.stop_requested();
  };
  heartbeat_watchdog_loop(fatal_secs, fatal_slot_lag, sleep_period, current_heartbeat_sample);
}

HeartbeatLimits HeartbeatLimits::from_env() {
  return HeartbeatLimits{env_u64("VELTA_PROD_HEARTBEAT_FATAL_SECS", 120),
                         env_u64("VELTA_PROD_HEARTBEAT_FATAL_SLOT_LAG", 256)};
}

bool heartbeat_watchdog_wanted(bool disable_consensus, const HeartbeatLimits& limits) {
  return limits.fatal_secs != 0 && !disable_consensus && node_type_is_validator();
}

TurboRegistryCounts log_turbo_finality_registry() {
  auto snapshot = vornic::current_validator_snapshot();
  return log_turbo_finality_registry(snapshot.get());
}

TurboRegistryCounts log_turbo_finality_registry(const vornic::ValidatorSnapshot* snapshot) {
  TurboRegistryCounts counts;
  if (snapshot != nullptr) {
    counts.total_stake = snapshot->total_stake;
    if (snapshot->validators) {
      for (const auto& v : *snapshot->validators) {
        if (staking::stake_is_consensus_eligible(v.stake)) {
          ++counts.validators;
        } else {
          ++counts.ineligible;
        }
      }
    }
  }
  VLOG_INFO(kStartTarget,
            "⚡ [TURBO FINALITY] Aggregator registry initialized (validators={}, total_stake={}, ineligible_count={}); "
            "Ed25519 vote path remains canonical until BLS vote gossip is enabled",
            counts.validators, counts.total_stake, counts.ineligible);
  return counts;
}

runtime::Task<TurboRegistryCounts> build_turbo_finality_registry(vornic::SharedValidatorSnapshot snapshot) {
  auto engine = blockchain::init_turbo_finality();
  if (snapshot && snapshot->validators) {
    for (const auto& v : *snapshot->validators) {
      if (!staking::stake_is_consensus_eligible(v.stake)) continue;
      auto update = blockchain::turbo_update_validator_stake(engine, v.public_key,
                                                              blockchain::derive_bls_public_key(v.public_key), v.stake);
      co_await std::move(update);
    }
  }
  co_return log_turbo_finality_registry(snapshot.get());
}

runtime::Task<TurboRegistryCounts> build_turbo_finality_registry() {
  return build_turbo_finality_registry(vornic::current_validator_snapshot());
}

bool node_type_gate(bool disable_consensus) {
  if (!production_thread_wanted(disable_consensus)) return false;
  VLOG_INFO(kStartTarget, "PRE-SPAWN: About to spawn block production task");
  VLOG_INFO(kStartTarget, "[STARTUP SYNC] Beginning critical chain synchronization...");
  return true;
}

void launch_block_production(ProductionDeps deps, bool disable_consensus, const ConsensusTaskSpawns& tasks) {
  VLOG_INFO(kStartTarget, "PRE-SPAWN DEBUG: Variables cloned, spawning block production on DEDICATED runtime!");
  spawn_production_thread_or_exit([deps = std::move(deps)]() mutable { block_production_thread_main(std::move(deps)); })
      .detach();
  const HeartbeatLimits limits = HeartbeatLimits::from_env();
  if (heartbeat_watchdog_wanted(disable_consensus, limits)) {
    spawn_heartbeat_watchdog_or_exit([limits] { heartbeat_watchdog_main(limits.fatal_secs, limits.fatal_slot_lag); })
        .detach();
  }
  if (tasks.bft_finalization_loop) tasks.bft_finalization_loop();
  VLOG_INFO(kStartTarget, "[DIAGNOSTIC] BFT finalization loop spawned");
  if (tasks.smart_finalizer) tasks.smart_finalizer();
  VLOG_INFO(kStartTarget, "[DIAGNOSTIC] SMART FINALIZER task spawn completed");
}

void log_node_running() { VLOG_INFO(kStartTarget, "Node is running successfully!"); }

}  // namespace velta::startup::production
