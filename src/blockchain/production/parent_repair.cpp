#include "blockchain/production/parent_repair.hpp"

#include <algorithm>

#include "blockchain/log_target.hpp"
#include "blockchain/state/state_flags.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"
#include "sync/sync_status.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/finalized_slot_advance.hpp"

namespace velta::blockchain::production {
namespace {

std::string_view repair_hash_prefix(std::string_view hash) { return hash.substr(0, 8); }

}  // namespace

std::atomic<bool>& MISSING_TIP_REPAIR_IN_PROGRESS() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::uint64_t parent_missing_repair_slot_window() {
  return util::env_unsigned<std::uint64_t>(kParentRepairWindowVar, kDefaultParentRepairWindow, util::Trim::no);
}

void repair_missing_parent(const ParentRepairServices& services, std::uint64_t local_tip_slot,
                           std::uint64_t cm_tip_slot, std::string cm_tip_hash, std::string reason) {
  const std::uint64_t gap = cm_tip_slot > local_tip_slot ? cm_tip_slot - local_tip_slot : 0;
  if (gap == 0) return;
  const std::uint64_t window = parent_missing_repair_slot_window();
  if (gap > window) {
    const std::string text = fmt::format("consensus best tip {} at slot {} is missing beyond targeted repair window {}",
                                         repair_hash_prefix(cm_tip_hash), cm_tip_slot, window);
    if (services.escape_hatch) {
      services.escape_hatch(text);
    } else {
      divergence_escape_hatch(text);
    }
    VLOG_WARN(kChainLogTarget,
              "[PARENT SELECT] Missing CM tip repair gap {} exceeds targeted window {}; requested authenticated snapshot "
              "repair without poisoning blocks_behind (reason={})",
              gap, window, reason);
    return;
  }
  const std::uint64_t behind = services.blocks_behind ? services.blocks_behind() : sync::sync_blocks_behind();
  const std::uint64_t raised = std::max<std::uint64_t>(std::max(behind, gap), 1);
  if (services.set_blocks_behind) {
    services.set_blocks_behind(raised);
  } else {
    sync::set_sync_blocks_behind(raised);
  }
  bool expected = false;
  if (!MISSING_TIP_REPAIR_IN_PROGRESS().compare_exchange_strong(expected, true)) {
    VLOG_DEBUG(kChainLogTarget,
               "[PARENT SELECT] Missing CM tip repair already in progress; skipping duplicate (target_slot={}, reason={})",
               cm_tip_slot, reason);
    return;
  }
  auto task = missing_tip_repair_task(services, local_tip_slot, cm_tip_slot, gap,
                                      std::string(repair_hash_prefix(cm_tip_hash)), std::move(reason));
  if (!services.spawn || !services.spawn(std::move(task))) {
    MISSING_TIP_REPAIR_IN_PROGRESS().store(false, std::memory_order_release);
  }
}

runtime::Task<void> missing_tip_repair_task(ParentRepairServices services, std::uint64_t local_tip_slot,
                                            std::uint64_t cm_tip_slot, std::uint64_t gap, std::string hash_prefix,
                                            std::string reason) {
  SingleFlightRelease release(MISSING_TIP_REPAIR_IN_PROGRESS());
  VLOG_WARN(kChainLogTarget,
            "[PARENT SELECT] Starting targeted missing-tip repair for CM tip {} slot {} from local slot {} (gap={}, "
            "reason={})",
            hash_prefix, cm_tip_slot, local_tip_slot, gap, reason);
  Result<std::uint64_t> synced = Err(std::string("block sync driver is not available"));
  if (services.block_sync_driver) {
    auto syncing = services.block_sync_driver(local_tip_slot, cm_tip_slot);
    synced = co_await std::move(syncing);
  }
  if (synced) {
    VLOG_WARN(kChainLogTarget, "[PARENT SELECT] Targeted missing-tip repair finished for slot {} (applied={})",
              cm_tip_slot, *synced);
  } else {
    VLOG_WARN(kChainLogTarget, "[PARENT SELECT] Targeted missing-tip repair failed for slot {}: {}", cm_tip_slot,
              synced.error());
  }
}

runtime::Task<void> reset_stale_finality_pointers(consensus::ManagerHandle manager, vornic::EngineHandle engine,
                                                  std::string tip_hash, std::uint64_t tip_slot, std::string reason) {
  if (tip_slot == 0 || tip_hash.empty()) co_return;
  if (manager) {
    auto locking = manager->try_write_for(kStaleResetManagerTimeout);
    if (auto guard = co_await std::move(locking)) {
      (*guard)->force_reset_cm_finalized_slot(tip_slot);
      vornic::cm_record_finalized_hash(**guard, tip_slot, tip_hash);
    } else {
      VLOG_WARN(kChainLogTarget,
                "[PARENT SELECT] Timed out resetting ConsensusManager finalized slot to materialized tip {} ({})",
                tip_slot, reason);
    }
  }
  if (engine) {
    auto locking = engine->try_read_for(kStaleResetEngineTimeout);
    if (auto guard = co_await std::move(locking)) {
      // The engine's fields carry their own locks; its outer read lock only keeps it in place.
      auto& bft = const_cast<vornic::VornicBft&>(**guard);
      auto bounded = runtime::with_timeout(vornic::set_finalized_slot(bft, tip_slot), kStaleResetEngineWorkBound);
      (void)co_await std::move(bounded);
    } else {
      VLOG_WARN(kChainLogTarget,
                "[PARENT SELECT] Timed out reading BFT while resetting finalized slot to materialized tip {} ({})",
                tip_slot, reason);
    }
  }
  vornic::raise_global_finalized_slot(tip_slot);
  VLOG_WARN(kChainLogTarget,
            "[PARENT SELECT] Reset stale finality/CM pointers to materialized local tip slot={} hash={} ({})", tip_slot,
            repair_hash_prefix(tip_hash), reason);
}

}  // namespace velta::blockchain::production
