#pragma once
// The background task set: one spawner per long-running loop. Each spawner reads its gate and
// settings once, when it runs, and starts its loop in the node's task group; the loop runs
// until the group stops. "Every N" loops keep a fixed schedule whose first cycle runs at once
// and whose missed cycles run back to back; "pause N" loops sleep N after each cycle.
//
// Loops whose bodies are not built yet run their rhythm with an empty cycle: sync audit, UDP
// ingress sweep, periodic finalized resync, deferred-finality mirror, finalization catch-up,
// replica sync, the three shard loops and the auto-heal service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "node/config.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::storage {
class Database;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::startup {

inline constexpr std::string_view kTasksLogTarget = "velta_blockchain::startup::tasks";

inline constexpr std::uint64_t kDefaultLedgerRetention = 1'000'000;
inline constexpr std::uint64_t kDefaultLedgerPruneIntervalSecs = 3'600;
inline constexpr auto kLedgerPruneChainLockTimeout = std::chrono::seconds(5);
inline constexpr auto kCheckpointPause = std::chrono::seconds(600);
inline constexpr auto kSyncAuditPeriod = std::chrono::seconds(30);
inline constexpr auto kDeferredFinalityMirrorPeriod = std::chrono::milliseconds(500);
inline constexpr auto kUdpIngressSweepPeriod = std::chrono::seconds(60);
inline constexpr std::uint64_t kDefaultFinalizedResyncSecs = 5;
inline constexpr std::uint64_t kDefaultFinalizationCatchupSecs = 2;
inline constexpr std::uint64_t kDefaultRejoinObserveSecs = 3;
inline constexpr auto kAutoSyncFirstDelay = std::chrono::seconds(10);
inline constexpr auto kAutoSyncStatusTimeout = std::chrono::seconds(20);
inline constexpr auto kReplicaSyncPeriod = std::chrono::milliseconds(500);
inline constexpr auto kShardAssignmentPeriod = std::chrono::seconds(15);
inline constexpr auto kBeaconTickPeriod = std::chrono::seconds(4);
inline constexpr auto kBeaconPullPeriod = std::chrono::seconds(5);
inline constexpr std::uint64_t kDefaultAutoHealIntervalMs = 5'000;
inline constexpr std::uint64_t kDefaultMaxFinalizationLag = 128;

// ---- Gates and switches (each read when asked) ----------------------------------------------

// VELTA_ALLOW_AUTOMATIC_SNAPSHOT_RESTORE is exactly "1", "true", "TRUE", "yes" or "YES".
bool automatic_snapshot_restore_allowed();
// DISABLE_AUTO_SYNC / DISABLE_AUTO_HEAL: exactly "1", or "true" in any case; no trimming.
bool auto_sync_disabled();
bool auto_heal_disabled();
// The replica gate: a non-voting runtime node type, or "fullnode" with consensus disabled.
bool replica_sync_wanted(const std::string& runtime_node_type, bool disable_consensus);
// The consensus gate: NODE_TYPE exactly "validator" and consensus enabled.
bool consensus_loops_wanted(const std::optional<std::string>& node_type, bool disable_consensus);

// The ledger prune mode: the retention and interval of pruning mode, or nothing in archival mode.
struct LedgerPruneSettings {
  std::uint64_t retention = kDefaultLedgerRetention;
  std::uint64_t interval_secs = kDefaultLedgerPruneIntervalSecs;
};
std::optional<LedgerPruneSettings> ledger_prune_mode(const node::NodeConfig& config);

// What a ledger prune cycle reaches: the latest stored block index and the two deletions
// below a cutoff (each the count deleted or the store's error text).
struct LedgerPruneStore {
  std::function<Result<std::uint64_t>()> latest_block_index;
  std::function<Result<std::size_t>(std::uint64_t cutoff)> prune_blocks;
  std::function<Result<std::size_t>(std::uint64_t cutoff)> prune_votes;
};
LedgerPruneStore ledger_prune_store(std::shared_ptr<storage::Database> database);

// One cycle: height = the in-memory chain's last index (chain lock waited at most 5 s), else
// the latest stored block index (the cycle is skipped when neither is known); at height >
// retention the blocks (genesis and "latest_block" kept), then the finality votes, below
// height - retention are deleted on the blocking pool, the votes whatever the blocks gave.
runtime::Task<void> ledger_prune_cycle(LedgerPruneStore store, std::shared_ptr<blockchain::ChainLock> chain,
                                       std::uint64_t retention);

// ---- Spawners, in start order -------------------------------------------------------------

void spawn_ledger_prune_task(runtime::TaskGroup& tasks, std::shared_ptr<storage::Database> database,
                             std::shared_ptr<blockchain::ChainLock> chain);
// The checkpoint directory: `snapshot_path` unchanged, else "{data directory}/snapshots".
std::string snapshot_directory(const node::NodeConfig& config);
// One checkpoint cycle: an atomic "checkpoint" into `dir` on the blocking pool, then the two
// retention passes (newest five, then newest three of the node's checkpoint directories).
runtime::Task<void> periodic_checkpoint_cycle(std::shared_ptr<storage::Database> database, std::string dir);
void spawn_periodic_snapshot_task(runtime::TaskGroup& tasks, std::shared_ptr<storage::Database> database);

void spawn_sync_audit_task(runtime::TaskGroup& tasks);
void spawn_periodic_finalized_resync(runtime::TaskGroup& tasks);
void spawn_deferred_finality_mirror(runtime::TaskGroup& tasks);
void spawn_finalization_catchup_task(runtime::TaskGroup& tasks);
void spawn_rejoin_guard_task(runtime::TaskGroup& tasks);
void spawn_udp_ingress_prune_task(runtime::TaskGroup& tasks);
// The six of step 3, in order.
void spawn_periodic_network_tasks(runtime::TaskGroup& tasks);

void spawn_auto_sync_monitor(runtime::TaskGroup& tasks);
// Starts the replica loop only behind replica_sync_wanted (runtime node type of `config`).
void spawn_replica_sync_task(runtime::TaskGroup& tasks, const node::NodeConfig& config);
// Step 4: warns and starts neither when DISABLE_AUTO_SYNC is on; else the monitor, then replica sync.
void launch_auto_sync_tasks(runtime::TaskGroup& tasks, const node::NodeConfig& config);

void spawn_epoch_shard_assignment_task(runtime::TaskGroup& tasks);
void spawn_sharding_beacon_tick_task(runtime::TaskGroup& tasks);
void spawn_sharding_beacon_pull_task(runtime::TaskGroup& tasks);
// Step 5: the three shard loops, each behind the state-sharding switch.
void launch_shard_tasks(runtime::TaskGroup& tasks);

// Step 6: the auto-heal service unless DISABLE_AUTO_HEAL is on.
void launch_auto_heal_service(runtime::TaskGroup& tasks);

// Step 8 (after the consensus gate): the engine's vote sweep and finality loop.
void spawn_bft_finalization_loop(runtime::TaskGroup& tasks, vornic::EngineHandle engine);

}  // namespace velta::startup
