#pragma once
// The repair work parent selection starts and does not wait for: the targeted catch-up toward
// a consensus tip missing locally (or, past the window, a snapshot resync request), and the
// reset of stale finality pointers to the materialized local tip.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "consensus/vote_actor.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::blockchain::production {

inline constexpr const char* kParentRepairWindowVar = "VELTA_PARENT_MISSING_REPAIR_SLOT_WINDOW";
inline constexpr std::uint64_t kDefaultParentRepairWindow = 512;
inline constexpr auto kStaleResetManagerTimeout = std::chrono::seconds(2);
inline constexpr auto kStaleResetEngineTimeout = std::chrono::milliseconds(500);
inline constexpr auto kStaleResetEngineWorkBound = std::chrono::seconds(2);

// Clears a single-flight flag (release store) when the task that holds it ends, whichever way.
class SingleFlightRelease {
 public:
  explicit SingleFlightRelease(std::atomic<bool>& flag) : flag_(flag) {}
  SingleFlightRelease(const SingleFlightRelease&) = delete;
  SingleFlightRelease& operator=(const SingleFlightRelease&) = delete;
  ~SingleFlightRelease() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& flag_;
};

// Set while a targeted missing-tip repair runs.
std::atomic<bool>& MISSING_TIP_REPAIR_IN_PROGRESS();

// VELTA_PARENT_MISSING_REPAIR_SLOT_WINDOW: untrimmed unsigned decimal, one leading "+"
// allowed; absent, empty or invalid gives 512. Read at every call.
std::uint64_t parent_missing_repair_slot_window();

using RepairSpawner = std::function<bool(runtime::Task<void>)>;

// What the repair uses; an empty member takes the node's service (the escape hatch, the
// sync backlog register), except `block_sync_driver`, without which the repair fails.
struct ParentRepairServices {
  // Block catch-up from one slot to another: the number of blocks applied, or an error.
  std::function<runtime::Task<Result<std::uint64_t>>(std::uint64_t from_slot, std::uint64_t to_slot)>
      block_sync_driver;
  std::function<void(std::string_view reason)> escape_hatch;
  std::function<std::uint64_t()> blocks_behind;
  std::function<void(std::uint64_t)> set_blocks_behind;
  RepairSpawner spawn;  // empty or refusing: the repair task is not started
};

// Gap 0 does nothing. A gap beyond the window asks for a snapshot resync and leaves
// blocks_behind alone; otherwise blocks_behind rises to the gap (at least 1) and one repair
// task starts, unless one runs already.
void repair_missing_parent(const ParentRepairServices& services, std::uint64_t local_tip_slot,
                           std::uint64_t cm_tip_slot, std::string cm_tip_hash, std::string reason);

// The repair task: one catch-up toward the consensus tip, its outcome logged; clears
// MISSING_TIP_REPAIR_IN_PROGRESS on every exit.
runtime::Task<void> missing_tip_repair_task(ParentRepairServices services, std::uint64_t local_tip_slot,
                                            std::uint64_t cm_tip_slot, std::uint64_t gap, std::string hash_prefix,
                                            std::string reason);

// Moves the manager's finalized slot (2 s for its lock) and the engine's (500 ms for its read
// lock, 2 s for the work) to the local tip, then raises the process-wide finalized marker to
// it. A tip slot of 0 or an empty hash does nothing.
runtime::Task<void> reset_stale_finality_pointers(consensus::ManagerHandle manager, vornic::EngineHandle engine,
                                                  std::string tip_hash, std::uint64_t tip_slot, std::string reason);

}  // namespace velta::blockchain::production
