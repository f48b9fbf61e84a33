#pragma once
// The proof-of-history ticker: the single source that moves the slot forward. The producer
// broadcasts 16 ticks per slot; the handler feeds each to the slot manager and, for every new
// slot, derives the slot's hash (keyed BLAKE3 of the slot under the current hash), records it
// in the PoH slot-hash window and the chain's recent hashes, and sends a SlotTick to the BFT
// slot handler. The watchdog reports every 10 s whether the slot still moves.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "vornic/slot_tick.hpp"

namespace velta::runtime {
class TaskGroup;
}
namespace velta::sync {
class SlotManager;
}

namespace velta::poh {

class PohService;

inline constexpr std::uint64_t kPohTicksPerSlot = 16;
inline constexpr std::uint64_t kPohHeartbeatTicks = 1600;
inline constexpr std::uint32_t kPohMaxConsecutiveSendFailures = 100;
inline constexpr std::uint64_t kPohSlotHashHorizon = 2048;
inline constexpr std::size_t kPohSlotHashCapacity = 4096;

struct PohSlotHash {
  Hash32 hash{};
  std::uint64_t slot = 0;
  bool operator==(const PohSlotHash&) const = default;
};

// The slot hashes the ticker derived, oldest first: entries more than 2048 slots below the
// newest slot are dropped, and at most 4096 are kept. (The chain's RECENT_HASHES window,
// newest first, is a different one.)
class PohSlotHashWindow {
 public:
  // Appends (hash, slot), trims the window and, under the same hold, runs `also` (the
  // chain's record of the same hash).
  template <class F>
  void record(const Hash32& hash, std::uint64_t slot, F&& also) {
    std::lock_guard lock(mutex_);
    record_locked(hash, slot);
    also();
  }
  std::vector<PohSlotHash> entries() const;

 private:
  void record_locked(const Hash32& hash, std::uint64_t slot);
  mutable std::mutex mutex_;
  std::deque<PohSlotHash> oldest_first_;
};

PohSlotHashWindow& POH_SLOT_HASHES();

// The hash of slot `slot`: BLAKE3 keyed with `current_hash` over the slot's 8 little-endian bytes.
Hash32 derive_slot_hash(const Hash32& current_hash, std::uint64_t slot);

// Tick interval: slot length ÷ 16 ms, at least 1.
std::uint64_t poh_tick_interval_ms(std::uint64_t slot_ms);

// Spawns handle_poh_tick in `group` once per process; a second call is refused with a
// CRITICAL line. `slot_ticks` null: no consensus forwarding.
void start_poh_loop(runtime::TaskGroup& group, std::shared_ptr<PohService> service,
                    std::shared_ptr<sync::SlotManager> manager,
                    std::shared_ptr<vornic::SlotTickChannel> slot_ticks = nullptr);

runtime::Task<void> handle_poh_tick(std::shared_ptr<PohService> service, std::shared_ptr<sync::SlotManager> manager,
                                    std::shared_ptr<vornic::SlotTickChannel> slot_ticks);
// Ends only after more than 100 consecutive broadcasts found no receiver.
runtime::Task<void> poh_tick_producer(std::shared_ptr<PohService> service);
runtime::Task<void> poh_watchdog(std::shared_ptr<sync::SlotManager> manager);

namespace testing {
void reset_poh_loop_guard();
}  // namespace testing

}  // namespace velta::poh
