#pragma once
// Maintenance jobs the start-up sequence starts: the auto-prune pass the disk watchdog runs
// under disk pressure, the pre-build of the current and next epochs' leader schedules, and the
// periodic expiry sweep of the transaction fabric.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/task.hpp"

namespace velta::storage {
class Database;
}
namespace velta::sync {
class SlotManager;
}
namespace velta::tx_fabric {
class TxFabric;
}

namespace velta::startup {

inline constexpr std::uint64_t kAutoPruneKeepBlocks = 200'000;
inline constexpr auto kLeaderSchedulePrebuildDelay = std::chrono::seconds(20);
inline constexpr auto kFabricSweepPeriod = std::chrono::seconds(4);

// One auto-prune pass: with the latest stored height above 200,000, deletes the stored blocks
// and finality votes below height - 200,000. Logs its outcome; never fails.
runtime::Task<void> disk_prune_pass(std::shared_ptr<const storage::Database> db);

// What the disk watchdog calls under disk pressure: a new pass over `db` per call.
using DiskPruneAction = std::function<runtime::Task<void>()>;
DiskPruneAction disk_prune_callback(std::shared_ptr<const storage::Database> db);

// Waits `delay`, then builds the leader schedules of the latest stored block's epoch (0
// without one) and of the next epoch through `build`.
using ScheduleBuilder = std::function<runtime::Task<void>(std::uint64_t epoch)>;
runtime::Task<void> leader_schedule_prebuild_task(std::shared_ptr<const storage::Database> db,
                                                  runtime::Duration delay = kLeaderSchedulePrebuildDelay,
                                                  ScheduleBuilder build = {});

// Counts of one sweep.
struct FabricSweep {
  std::size_t expired = 0;
  std::size_t receipts_pruned = 0;
};
// Expires the fabric's stale entries at `slot` and prunes receipts older than the retention
// (VELTA_FABRIC_RECEIPT_RETENTION_SLOTS, read at every call); logs at debug when either count
// is non-zero.
FabricSweep fabric_expiry_sweep_once(tx_fabric::TxFabric& fabric, std::uint64_t slot);

// Every 4 s (first tick at once): a sweep of the process-wide fabric at the slot manager's
// current slot; a tick before the fabric is installed does nothing. Runs until cancelled.
runtime::Task<void> fabric_expiry_sweep_task(std::shared_ptr<const sync::SlotManager> slot_manager);

}  // namespace velta::startup
