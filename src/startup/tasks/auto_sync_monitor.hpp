#pragma once
// The auto-sync monitor: each cycle measures how far the node is behind its peers, turns the
// raw block gap into an effective gap that discounts index skew between nodes, publishes the
// gating value production reads, runs the catch-up decision and picks its pause. The level
// path marks the start-up sync complete once. The catch-up paths themselves (fast peer sync,
// block and slot catch-up, snapshot restores) and the fork resolution are not built: they log
// and apply nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace velta::startup {

inline constexpr std::uint64_t kDefaultSyncSlotLagThreshold = 10'000;
inline constexpr std::uint64_t kDefaultNearTipSlots = 128;
inline constexpr std::uint64_t kDefaultNearTipBlocks = 128;
inline constexpr std::uint64_t kChainBehindBlocks = 5;
inline constexpr std::uint64_t kSlotsBehindCatchUp = 10;
inline constexpr std::uint64_t kFinalizedDivergenceSlots = 51;

// One cycle's figures (all saturating, unsigned).
struct AutoSyncRecord {
  std::uint64_t current_slot = 0;           // C
  std::uint64_t block_height = 0;           // H
  std::uint64_t max_peer_slot = 0;          // P
  std::uint64_t max_peer_block_height = 0;  // PH
  std::uint64_t slots_behind = 0;           // S
  std::uint64_t blocks_behind = 0;          // B
  bool is_synced = true;
  std::uint64_t mismatch_threshold = 0;     // M = S + 64
  double local_fraction = 1.0;              // F = H / (H + B)
  std::uint64_t poh_slot = 0;
  std::uint64_t poh_behind = 0;
  std::uint64_t materialized_lag = 0;
  bool index_skewed = false;
  std::uint64_t effective_blocks_behind = 0;  // E
  std::uint64_t gating_value = 0;             // G
};

// The status keys as the monitor reads them, the effective gap and the gating value (with
// their warnings). `lag_threshold` is PRODUCTION_SYNC_SLOT_LAG_THRESHOLD.
AutoSyncRecord measure_auto_sync(const nlohmann::json& status, std::uint64_t poh_slot, std::uint64_t lag_threshold);

// PRODUCTION_SYNC_SLOT_LAG_THRESHOLD under the monitor's number rule.
std::uint64_t sync_slot_lag_threshold();

enum class AutoSyncPath { near_tip, chain_behind, slots_behind, level };
// The first path the decision takes (near-tip is followed by the rest of the order).
AutoSyncPath auto_sync_path(const AutoSyncRecord& record, std::uint64_t near_tip_slots, std::uint64_t near_tip_blocks);

struct AutoSyncOutcome {
  bool catch_up_ran = false;
  std::uint64_t applied_blocks = 0;
  bool near_tip_handled = false;
  bool next_cycle_now = false;
};

// What the monitor reaches; AutoSyncServices::process() fills the node's.
struct AutoSyncServices {
  std::function<runtime::Task<nlohmann::json>()> status;
  std::function<std::uint64_t()> last_used_slot;
  std::function<void(std::uint64_t)> publish_blocks_behind;
  std::function<std::uint64_t()> sync_blocks_behind;
  std::function<bool()> check_sync_lease;
  std::function<bool()> is_sync_active;
  std::function<bool()> is_startup_sync_complete;
  std::function<void()> mark_startup_sync_complete;
  // The chain's finalized slot read under a 2 s lock bound; none on time-out.
  std::function<runtime::Task<std::optional<std::uint64_t>>()> finalized_slot;
  static AutoSyncServices process();
};

// The decision of one cycle over its record.
runtime::Task<AutoSyncOutcome> auto_sync_decide(const AutoSyncRecord& record, const AutoSyncServices& services);
// The level-node path: the start-up latch, the finalized-divergence warning, the synced line.
runtime::Task<void> auto_sync_level_path(const AutoSyncRecord& record, const AutoSyncServices& services);

// The pause after a cycle: 250 ms after applied blocks; 1 s after a catch-up or while E, S or
// the published backlog is 5 or more; 5 s when S and E are 0; else 2 s.
runtime::Duration auto_sync_pause(const AutoSyncOutcome& outcome, std::uint64_t slots_behind,
                                  std::uint64_t effective_blocks_behind, std::uint64_t published_now);

// One whole cycle; the pause to take before the next (zero: at once).
runtime::Task<runtime::Duration> auto_sync_cycle(const AutoSyncServices& services);

}  // namespace velta::startup
