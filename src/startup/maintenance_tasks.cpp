#include "startup/maintenance_tasks.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "startup/startup_helpers.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_manager.hpp"
#include "tx_fabric/claims.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/log.hpp"
#include "vornic/leader_schedule.hpp"

namespace velta::startup {
namespace {

constexpr const char* kMaintenanceTarget = "velta_blockchain";

}  // namespace

runtime::Task<void> disk_prune_pass(std::shared_ptr<const storage::Database> db) {
  auto read_height = runtime::run_blocking([db] { return storage::load_latest_block_index(*db); });
  const auto height = co_await std::move(read_height);
  if (!height) {
    VLOG_WARN(kMaintenanceTarget, "💾 [DISK_MON] could not read latest height: {}", height.error());
    co_return;
  }
  if (*height <= kAutoPruneKeepBlocks) co_return;
  const std::uint64_t cutoff = *height - kAutoPruneKeepBlocks;
  auto prune = runtime::run_blocking([db, cutoff] {
    if (auto removed = storage::prune_old_blocks(*db, cutoff); !removed) {
      VLOG_WARN(kMaintenanceTarget, "💾 [DISK_MON] prune_old_blocks failed: {}", removed.error());
    } else if (*removed > 0) {
      VLOG_WARN(kMaintenanceTarget, "💾 [DISK_MON] auto-prune: removed {} blocks below #{}", *removed, cutoff);
    }
    (void)storage::delete_finality_votes(*db, cutoff);
  });
  co_await std::move(prune);
}

DiskPruneAction disk_prune_callback(std::shared_ptr<const storage::Database> db) {
  return [db = std::move(db)] { return disk_prune_pass(db); };
}

runtime::Task<void> leader_schedule_prebuild_task(std::shared_ptr<const storage::Database> db,
                                                  runtime::Duration delay, ScheduleBuilder build) {
  auto pause = runtime::sleep(delay);
  co_await std::move(pause);
  auto read_latest = runtime::run_blocking([db] { return storage::read_latest_block_key(*db); });
  const auto latest = co_await std::move(read_latest);
  const std::uint64_t epoch = latest ? latest->slot / sync::kSlotsPerEpoch : 0;
  const std::uint64_t next = epoch == std::numeric_limits<std::uint64_t>::max() ? epoch : epoch + 1;
  if (!build) build = [](std::uint64_t e) { return vornic::build_epoch_leader_schedule(e); };
  auto current_build = build(epoch);
  co_await std::move(current_build);
  auto next_build = build(next);
  co_await std::move(next_build);
}

FabricSweep fabric_expiry_sweep_once(tx_fabric::TxFabric& fabric, std::uint64_t slot) {
  FabricSweep sweep;
  sweep.expired = tx_fabric::fabric_sweep_expired(fabric, slot);
  sweep.receipts_pruned = prune_fabric_receipts(fabric, slot, tx_fabric::fabric_receipt_retention_slots());
  if (sweep.expired != 0 || sweep.receipts_pruned != 0) {
    VLOG_DEBUG(kMaintenanceTarget, "[TX_FABRIC] Sweep: {} expired, {} receipts pruned at slot {}", sweep.expired,
               sweep.receipts_pruned, slot);
  }
  return sweep;
}

runtime::Task<void> fabric_expiry_sweep_task(std::shared_ptr<const sync::SlotManager> slot_manager) {
  runtime::Interval interval(co_await boost::asio::this_coro::executor, kFabricSweepPeriod);
  for (;;) {
    co_await interval.tick();
    auto fabric = tx_fabric::global_tx_fabric();
    if (!fabric) continue;
    fabric_expiry_sweep_once(*fabric, slot_manager->current_slot());
  }
}

}  // namespace velta::startup
