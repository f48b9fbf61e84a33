#pragma once
// The BFT slot handler: the consensus side's receiver of slot ticks. For every SlotTick it
// runs cheap checks in a fixed order (stale, blocks-behind pause, slot-lag pause while a sync
// is active, far-behind throttle), starts a slot broadcast on every fifth slot, and starts a
// per-slot task when one of its 32 permits is free; a slot that finds all permits taken is
// skipped. It never takes the engine lock and waits on nothing but the next tick.
//
// The tasks it starts live in its own task groups: they run on after the loop ends (the tick
// channel closed) until they finish or stop() cancels them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "vornic/bft_slot_task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/slot_broadcast.hpp"
#include "vornic/slot_tick.hpp"

namespace velta::vornic {

inline constexpr std::size_t kBftSlotTaskPermits = 32;
inline constexpr std::uint64_t kBftStaleWindowSlots = 512;
inline constexpr std::uint64_t kBftFarBehindBlocks = 500;
inline constexpr std::uint64_t kBftThrottleDivisor = 3;
inline constexpr std::uint64_t kBftBroadcastDivisor = 5;
// Slot broadcasts alive at once; a fifth slot that finds them all running sends none.
inline constexpr std::size_t kBftMaxSlotBroadcasts = 256;
inline constexpr std::uint64_t kDefaultBftSyncPauseBlocksBehind = 20;
inline constexpr std::uint64_t kDefaultBftSyncPauseSlotLag = 512;

// The three time-outs, in ms; read once by the handler.
struct BftSlotHandlerSettings {
  std::uint64_t task_timeout_ms = 6000;       // VELTA_BFT_SLOT_TASK_TIMEOUT_MS
  std::uint64_t lock_timeout_ms = 1500;       // VELTA_BFT_LOCK_TIMEOUT_MS
  std::uint64_t vote_lock_timeout_ms = 1500;  // VELTA_BFT_VOTE_LOCK_TIMEOUT_MS
  static BftSlotHandlerSettings from_env();
};
// BFT_SYNC_PAUSE_BLOCKS_BEHIND (20) and BFT_SYNC_PAUSE_SLOT_LAG (512), read at each tick.
std::uint64_t bft_sync_pause_blocks_behind();
std::uint64_t bft_sync_pause_slot_lag();

// What the handler reads and starts; empty members take the process-wide services.
struct BftSlotHandlerDeps {
  std::function<bool()> sync_active;                // check_sync_lease
  std::function<std::uint64_t()> blocks_behind;     // sync_blocks_behind
  std::function<std::uint64_t()> local_tip_slot;    // local_latest_slot of the node metrics
  std::function<runtime::Task<void>(BftSlotTaskLaunch)> run_slot_task;                   // run_bft_slot_task
  std::function<runtime::Task<void>(std::uint64_t slot, EngineHandle)> slot_broadcast;  // cap_broadcast_finalized_slot
};

enum class BftTickOutcome { Stale, BlocksBehindPause, SlotLagPause, Throttled, Busy, Started };

class BftSlotHandler {
 public:
  BftSlotHandler(boost::asio::any_io_executor executor, EngineHandle engine, std::shared_ptr<SlotTickChannel> ticks,
                 BftSlotHandlerSettings settings, BftSlotHandlerDeps deps = {});
  BftSlotHandler(const BftSlotHandler&) = delete;
  BftSlotHandler& operator=(const BftSlotHandler&) = delete;

  // The receiver loop; returns once the channel is closed and drained.
  runtime::Task<void> run();
  // The steps for one tick (never waits).
  BftTickOutcome handle_tick(std::uint64_t slot);
  // Cancels the tasks started and waits until they have ended.
  runtime::Task<void> stop();

  std::uint64_t highest_seen() const { return highest_seen_.load(); }
  std::uint64_t total_received() const { return total_received_; }
  std::size_t free_permits() const { return permits_->available(); }

 private:
  EngineHandle engine_;
  std::shared_ptr<SlotTickChannel> ticks_;
  BftSlotHandlerSettings settings_;
  BftSlotHandlerDeps deps_;
  std::atomic<std::uint64_t> highest_seen_{0};
  std::uint64_t total_received_ = 0;
  std::shared_ptr<runtime::Semaphore> permits_;
  runtime::TaskGroup slot_tasks_;
  runtime::TaskGroup broadcasts_;
};

// Node assembly's start: reads the settings and runs the handler's loop as a task of `group`;
// the handler starts its own tasks on `executor`. Null when the group refuses the loop.
std::shared_ptr<BftSlotHandler> spawn_bft_slot_handler(boost::asio::any_io_executor executor,
                                                       runtime::TaskGroup& group, EngineHandle engine,
                                                       std::shared_ptr<SlotTickChannel> ticks);

}  // namespace velta::vornic
