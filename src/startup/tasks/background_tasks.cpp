#include "startup/tasks/background_tasks.hpp"

#include <functional>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "blockchain/state/chain_state.hpp"
#include "consensus/vote_gate.hpp"
#include "network/singletons.hpp"
#include "network/udp_ingress.hpp"
#include "node/config_cache.hpp"
#include "node/config_checks.hpp"
#include "node/data_dir.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "sharding/sharding_manager.hpp"
#include "storage/checkpoint.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "startup/tasks/auto_sync_monitor.hpp"
#include "startup/tasks/rejoin_guard.hpp"
#include "sync/peer_status.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/finalization_loop.hpp"

namespace velta::startup {
namespace {

using BackgroundCycle = std::function<runtime::Task<void>()>;

// A cycle whose body is not built yet.
runtime::Task<void> background_empty_cycle() { co_return; }

// Fixed schedule: the first cycle at once, missed cycles back to back.
runtime::Task<void> background_run_every(runtime::Duration period, BackgroundCycle cycle) {
  runtime::Interval every(co_await boost::asio::this_coro::executor, period, runtime::MissedTicks::burst);
  for (;;) {
    co_await every.tick();
    auto run = cycle();
    co_await std::move(run);
  }
}

// A delay before the first cycle, then a pause after each.
runtime::Task<void> background_run_with_pause(runtime::Duration first_delay, runtime::Duration pause,
                                              BackgroundCycle cycle) {
  co_await runtime::sleep(first_delay);
  for (;;) {
    auto run = cycle();
    co_await std::move(run);
    co_await runtime::sleep(pause);
  }
}

void background_spawn(runtime::TaskGroup& tasks, runtime::Task<void> loop, std::string_view name) {
  if (!tasks.try_spawn(std::move(loop))) VLOG_ERROR(kTasksLogTarget, "{} task could not be started", name);
}

// The monitor: a first delay, then cycles each followed by the pause the cycle chose.
runtime::Task<void> auto_sync_monitor_loop() {
  const AutoSyncServices services = AutoSyncServices::process();
  co_await runtime::sleep(kAutoSyncFirstDelay);
  for (;;) {
    auto cycle = auto_sync_cycle(services);
    const runtime::Duration pause = co_await std::move(cycle);
    if (pause > runtime::Duration::zero()) co_await runtime::sleep(pause);
  }
}

void background_spawn_every(runtime::TaskGroup& tasks, runtime::Duration period, std::string_view name) {
  background_spawn(tasks, background_run_every(period, background_empty_cycle), name);
}

// A period in seconds from the environment; 0 cannot drive a schedule and takes the default.
runtime::Duration background_period_secs(const char* name, std::uint64_t fallback) {
  std::uint64_t secs = util::env_unsigned<std::uint64_t>(name, fallback);
  if (secs == 0) {
    VLOG_WARN(kTasksLogTarget, "{}=0 cannot drive a periodic task; using {}s", name, fallback);
    secs = fallback;
  }
  return std::chrono::seconds(secs);
}

}  // namespace

bool automatic_snapshot_restore_allowed() { return util::env_truthy_exact("VELTA_ALLOW_AUTOMATIC_SNAPSHOT_RESTORE"); }
bool auto_sync_disabled() { return util::flag_one_or_true("DISABLE_AUTO_SYNC"); }
bool auto_heal_disabled() { return util::flag_one_or_true("DISABLE_AUTO_HEAL"); }

bool replica_sync_wanted(const std::string& runtime_node_type, bool disable_consensus) {
  return node::is_observer_node_type(runtime_node_type) || (disable_consensus && runtime_node_type == "fullnode");
}

bool consensus_loops_wanted(const std::optional<std::string>& node_type, bool disable_consensus) {
  return node_type && *node_type == "validator" && !disable_consensus;
}

std::optional<LedgerPruneSettings> ledger_prune_mode(const node::NodeConfig& config) {
  const bool archival = config.archival_mode.value_or(false) ||
                        (!config.ledger_keep_blocks && util::env_text("ARCHIVAL_NODE") == std::string("1"));
  if (archival) return std::nullopt;
  LedgerPruneSettings settings;
  settings.retention = config.ledger_keep_blocks
                           ? *config.ledger_keep_blocks
                           : util::env_unsigned<std::uint64_t>("LEDGER_RETENTION_SLOTS", kDefaultLedgerRetention);
  settings.interval_secs =
      util::env_unsigned<std::uint64_t>("LEDGER_PRUNE_INTERVAL_SECS", kDefaultLedgerPruneIntervalSecs);
  return settings;
}

LedgerPruneStore ledger_prune_store(std::shared_ptr<storage::Database> database) {
  LedgerPruneStore store;
  store.latest_block_index = [database] { return storage::load_latest_block_index(*database); };
  store.prune_blocks = [database](std::uint64_t cutoff) { return storage::prune_old_blocks(*database, cutoff); };
  store.prune_votes = [database](std::uint64_t cutoff) { return storage::delete_finality_votes(*database, cutoff); };
  return store;
}

runtime::Task<void> ledger_prune_cycle(LedgerPruneStore store, std::shared_ptr<blockchain::ChainLock> chain,
                                       std::uint64_t retention) {
  std::optional<std::uint64_t> height;
  if (chain) {
    if (auto guard = co_await chain->try_read_for(kLedgerPruneChainLockTimeout)) {
      if (!(*guard)->chain.empty()) height = (*guard)->chain.back().index;
    } else {
      VLOG_WARN(kTasksLogTarget, "[LEDGER-PRUNE] chain state busy; cycle skipped");
      co_return;
    }
  }
  if (!height) {
    // Slots run ahead of indexes: with no block in memory the stored tip gives the height.
    auto reading = runtime::run_blocking([store] { return store.latest_block_index(); });
    auto stored = co_await std::move(reading);
    if (!stored) {
      VLOG_DEBUG(kTasksLogTarget, "[LEDGER-PRUNE] no chain height known ({}); cycle skipped", stored.error());
      co_return;
    }
    height = *stored;
  }
  if (*height <= retention) {
    VLOG_DEBUG(kTasksLogTarget, "[LEDGER-PRUNE] Chain height {} <= retention {} — nothing to prune yet", *height,
               retention);
    co_return;
  }
  const std::uint64_t cutoff = *height - retention;
  const std::uint64_t at = *height;
  auto prune = runtime::run_blocking([store, cutoff, at, retention] {
    if (auto blocks = store.prune_blocks(cutoff); !blocks) {
      VLOG_WARN(kTasksLogTarget, "[LEDGER-PRUNE] Block prune failed: {}", blocks.error());
    } else if (*blocks > 0) {
      VLOG_INFO(kTasksLogTarget,
                "🗑️  [LEDGER-PRUNE] Pruned {} blocks below index {} (chain_height={}, keeping last {} blocks)", *blocks,
                cutoff, at, retention);
    } else {
      VLOG_DEBUG(kTasksLogTarget, "[LEDGER-PRUNE] No blocks below cutoff={} to prune", cutoff);
    }
    if (auto votes = store.prune_votes(cutoff); !votes) {
      VLOG_WARN(kTasksLogTarget, "[LEDGER-PRUNE] Vote prune failed: {}", votes.error());
    } else if (*votes > 0) {
      VLOG_INFO(kTasksLogTarget, "🗑️  [LEDGER-PRUNE] Pruned {} finality vote entries below index {}", *votes, cutoff);
    }
  });
  co_await std::move(prune);
}

void spawn_ledger_prune_task(runtime::TaskGroup& tasks, std::shared_ptr<storage::Database> database,
                             std::shared_ptr<blockchain::ChainLock> chain) {
  const node::NodeConfig& config = node::config_or_default();
  auto mode = ledger_prune_mode(config);
  if (!mode) {
    VLOG_INFO(kTasksLogTarget,
              "📦 [LEDGER-PRUNE] ARCHIVAL MODE — all blocks retained forever. Ledger path: {}. Tip: point "
              "`ledger_path` at an external drive for extra capacity.",
              config.ledger_path.value_or("(default)"));
    return;
  }
  VLOG_INFO(kTasksLogTarget,
            "🗑️  [LEDGER-PRUNE] Pruning mode: keep last {} blocks, check every {}s. To enable archival mode set "
            "`archival_mode: true` in validator.json (supports external drives via `ledger_path`).",
            mode->retention, mode->interval_secs);
  std::uint64_t interval = mode->interval_secs;
  if (interval == 0) {
    VLOG_WARN(kTasksLogTarget, "LEDGER_PRUNE_INTERVAL_SECS=0 cannot drive a periodic task; using {}s",
              kDefaultLedgerPruneIntervalSecs);
    interval = kDefaultLedgerPruneIntervalSecs;
  }
  LedgerPruneStore store = ledger_prune_store(std::move(database));
  const std::uint64_t retention = mode->retention;
  BackgroundCycle cycle = [store, chain, retention] { return ledger_prune_cycle(store, chain, retention); };
  background_spawn(tasks, background_run_every(std::chrono::seconds(interval), std::move(cycle)), "Ledger prune");
}

runtime::Task<void> periodic_checkpoint_cycle(std::shared_ptr<storage::Database> database, std::string dir) {
  std::optional<Result<std::string>> made;
  std::string failure;
  try {
    auto job = runtime::run_blocking([database, dir] {
      return storage::create_checkpoint_atomic(database->db(), dir, "checkpoint");
    });
    made = co_await std::move(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!made) {
    VLOG_ERROR(kTasksLogTarget, "❌ snapshot task panicked: {}", failure);
    co_return;
  }
  if (!*made) {
    VLOG_ERROR(kTasksLogTarget, "❌ snapshot creation failed: {}", made->error());
    co_return;
  }
  VLOG_INFO(kTasksLogTarget, "📸 snapshot created at {}", **made);
  storage::prune_old_checkpoints(dir);
  storage::prune_old_snapshot_dirs(dir);
}

std::string snapshot_directory(const node::NodeConfig& config) {
  return config.snapshot_path ? *config.snapshot_path : node::node_data_dir(config) + "/snapshots";
}

void spawn_periodic_snapshot_task(runtime::TaskGroup& tasks, std::shared_ptr<storage::Database> database) {
  const std::string checkpoint_dir = snapshot_directory(node::config_or_default());
  VLOG_DEBUG(kTasksLogTarget, "periodic checkpoints go to {}", checkpoint_dir);
  VLOG_INFO(kTasksLogTarget, "📸 periodic snapshot task started; first checkpoint in {}s", kCheckpointPause.count());
  BackgroundCycle cycle = [database, checkpoint_dir] { return periodic_checkpoint_cycle(database, checkpoint_dir); };
  background_spawn(tasks, background_run_with_pause(kCheckpointPause, kCheckpointPause, std::move(cycle)),
                   "Periodic checkpoint");
}

void spawn_sync_audit_task(runtime::TaskGroup& tasks) { background_spawn_every(tasks, kSyncAuditPeriod, "Sync audit"); }

void spawn_periodic_finalized_resync(runtime::TaskGroup& tasks) {
  background_spawn_every(tasks, background_period_secs("FINALIZED_RESYNC_INTERVAL_SECS", kDefaultFinalizedResyncSecs),
                         "Periodic finalized resync");
}

void spawn_deferred_finality_mirror(runtime::TaskGroup& tasks) {
  background_spawn_every(tasks, kDeferredFinalityMirrorPeriod, "Deferred-finality mirror");
}

void spawn_finalization_catchup_task(runtime::TaskGroup& tasks) {
  background_spawn_every(
      tasks, background_period_secs("FINALIZATION_CATCHUP_INTERVAL_SECS", kDefaultFinalizationCatchupSecs),
      "Finalization catch-up");
}

void spawn_rejoin_guard_task(runtime::TaskGroup& tasks) {
  background_spawn(tasks,
                   background_run_every(background_period_secs("VELTA_REJOIN_OBSERVE_INTERVAL_SECS", kDefaultRejoinObserveSecs),
                                        rejoin_guard_cycle),
                   "Rejoin guard");
}

namespace {
runtime::Task<void> background_udp_ingress_prune_cycle() {
  network::prune_udp_ingress_map();
  co_return;
}
}  // namespace

void spawn_udp_ingress_prune_task(runtime::TaskGroup& tasks) {
  background_spawn(tasks, background_run_every(kUdpIngressSweepPeriod, background_udp_ingress_prune_cycle),
                   "UDP ingress sweep");
}

void spawn_periodic_network_tasks(runtime::TaskGroup& tasks) {
  spawn_sync_audit_task(tasks);
  spawn_periodic_finalized_resync(tasks);
  spawn_deferred_finality_mirror(tasks);
  spawn_finalization_catchup_task(tasks);
  spawn_rejoin_guard_task(tasks);
  spawn_udp_ingress_prune_task(tasks);
}

void spawn_auto_sync_monitor(runtime::TaskGroup& tasks) {
  VLOG_INFO(kTasksLogTarget, "🔄 [AUTO-SYNC] Starting auto-sync monitoring task (checks every 5s)");
  background_spawn(tasks, auto_sync_monitor_loop(), "Auto-sync monitor");
}

void spawn_replica_sync_task(runtime::TaskGroup& tasks, const node::NodeConfig& config) {
  const std::string node_type = consensus::effective_node_type(config);
  if (!replica_sync_wanted(node_type, config.disable_consensus)) return;
  VLOG_INFO(kTasksLogTarget,
            "[REPLICA-SYNC] Starting replica-sync task (node_type={}). This node mirrors finalized blocks from peers "
            "without participating in consensus.",
            node_type);
  background_spawn_every(tasks, kReplicaSyncPeriod, "Replica sync");
}

void launch_auto_sync_tasks(runtime::TaskGroup& tasks, const node::NodeConfig& config) {
  if (auto_sync_disabled()) {
    VLOG_WARN(kTasksLogTarget, "[AUTO-SYNC] DISABLED via DISABLE_AUTO_SYNC");
    return;
  }
  spawn_auto_sync_monitor(tasks);
  spawn_replica_sync_task(tasks, config);
}

void spawn_epoch_shard_assignment_task(runtime::TaskGroup& tasks) {
  background_spawn_every(tasks, kShardAssignmentPeriod, "Epoch shard assignment");
}
void spawn_sharding_beacon_tick_task(runtime::TaskGroup& tasks) {
  background_spawn_every(tasks, kBeaconTickPeriod, "Sharding beacon tick");
}
void spawn_sharding_beacon_pull_task(runtime::TaskGroup& tasks) {
  background_spawn_every(tasks, kBeaconPullPeriod, "Sharding beacon pull");
}

void launch_shard_tasks(runtime::TaskGroup& tasks) {
  if (sharding::sharding_enabled()) {
    spawn_epoch_shard_assignment_task(tasks);
  } else {
    VLOG_DEBUG(kTasksLogTarget,
               "[SHARDING] state sharding disabled (VELTA_ENABLE_STATE_SHARDING off); manager installed inert");
  }
  if (sharding::sharding_enabled()) spawn_sharding_beacon_tick_task(tasks);
  if (sharding::sharding_enabled()) spawn_sharding_beacon_pull_task(tasks);
}

void launch_auto_heal_service(runtime::TaskGroup& tasks) {
  if (auto_heal_disabled()) {
    VLOG_INFO("velta_blockchain::auto_heal", "[AUTO-HEAL] DISABLED via DISABLE_AUTO_HEAL");
    return;
  }
  auto lag = util::env_unsigned<std::uint64_t>("MAX_FINALIZATION_LAG", kDefaultMaxFinalizationLag);
  lag = util::env_unsigned<std::uint64_t>("AUTO_HEAL_MAX_FINALIZATION_LAG", lag);
  std::uint64_t interval_ms = util::env_unsigned<std::uint64_t>("AUTO_HEAL_HEALTH_INTERVAL_MS", kDefaultAutoHealIntervalMs);
  if (interval_ms == 0) interval_ms = kDefaultAutoHealIntervalMs;
  VLOG_INFO("velta_blockchain::auto_heal", "[AUTO-HEAL] Service online (lag threshold: {} slots)", lag);
  background_spawn_every(tasks, std::chrono::milliseconds(interval_ms), "Auto-heal");
}

void spawn_bft_finalization_loop(runtime::TaskGroup& tasks, vornic::EngineHandle engine) {
  background_spawn(tasks, vornic::bft_finalization_loop(std::move(engine)), "BFT finalization loop");
}

}  // namespace velta::startup
