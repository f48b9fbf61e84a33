#pragma once
// SlotManager: the node's runtime slot. The proof-of-history tick handler advances it with
// on_poh_tick; peer slots move it forward through sync_to_slot; trusted local ledger tips
// through slot_guard_accepts. It never moves backwards: current_slot changes only by
// compare-and-swap or atomic add, and one compare-and-swap of tick_in_slot claims a slot
// boundary, so concurrent tickers advance exactly one slot per ticks_per_slot ticks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::sync {

struct SlotAdvance {
  bool advanced = false;
  std::uint64_t slot = 0;  // the new slot when advanced
  bool operator==(const SlotAdvance&) const = default;
};

inline constexpr std::uint64_t kStrictSlotJump = 10'000;
inline constexpr std::uint64_t kRelaxedSlotJump = 500'000;
inline constexpr std::uint64_t kDefaultCatchupBlocks = 32;

class SlotManager {
 public:
  // Reads the slot file at `state_path` (creating its directory) and starts from it, or from
  // the wall-clock slot when the file holds 0 or a slot more than 600 ahead of it (the file
  // is then rewritten).
  SlotManager(std::string state_path, std::uint64_t ticks_per_slot);
  SlotManager(const SlotManager&) = delete;
  SlotManager& operator=(const SlotManager&) = delete;

  // Counts one tick; the slot advances on every ticks_per_slot-th tick unless the genesis
  // time has not come or the slot reached the wall-clock cap.
  SlotAdvance on_poh_tick();
  // Moves the slot to a peer-learned slot within the guard's bounds; true when moved.
  bool sync_to_slot(std::uint64_t network_slot);
  // Raises the slot to a trusted local ledger tip and persists it; true when raised.
  bool slot_guard_accepts(std::uint64_t slot, std::string_view source);

  std::uint64_t current_slot() const { return current_slot_.load(); }
  std::uint64_t tick_in_slot() const { return tick_in_slot_.load(); }
  std::uint64_t ticks_per_slot() const { return ticks_per_slot_; }
  const std::string& state_path() const { return state_path_; }

 private:
  std::string state_path_;
  std::atomic<std::uint64_t> current_slot_{0};
  std::atomic<std::uint64_t> tick_in_slot_{0};
  std::uint64_t ticks_per_slot_;
};

// The process-wide manager: the first set wins; a later one is dropped with an error line.
// Setting it makes its slot the one storage::current_slot() reads.
void set_global_slot_manager(std::shared_ptr<SlotManager> manager);
std::shared_ptr<SlotManager> global_slot_manager();
// The global manager's slot, 0 before one is set (the reader installed for storage).
std::uint64_t global_current_slot();

// Open from process start until start-up's slot synchronisation stage ends.
std::atomic<bool>& startup_window_open();

// The start-up mode switch STARTUP_SYNC: taken from the environment on first use, then set
// and cleared only in the process.
std::optional<std::string> startup_sync_mode();
void set_startup_sync_mode(std::optional<std::string> value);

// Raises the global manager's slot to a trusted ledger tip during the start-up window.
bool seed_slot_from_ledger_tip(std::uint64_t tip, std::string_view source);
// Raises the global manager's slot from a network slot during the start-up window.
bool seed_startup_slot(std::uint64_t slot);

// Every 10 s (the first at once) writes the manager's slot to the slot state file.
runtime::Task<void> persist_slot_task(std::shared_ptr<SlotManager> manager);
// Spawns persist_slot_task in `group`.
void start_slot_file_writer(runtime::TaskGroup& group, std::shared_ptr<SlotManager> manager);

namespace testing {
// Forgets the global manager and re-arms the one-shot warnings.
void reset_slot_manager_globals();
}  // namespace testing

}  // namespace velta::sync
