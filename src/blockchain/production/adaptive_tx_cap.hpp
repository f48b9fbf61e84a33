#pragma once
// The adaptive transaction cap: the most transactions a produced block may take. It starts
// at a configured value, halves after a run of slow or failed productions and doubles after
// a run of fast, nearly full ones while finality keeps up. Settings are read at every call.
// The published cap and the change counts live in the adaptive_tx_cap_* metric cells.
#include <cstdint>

namespace velta::blockchain::production {

inline constexpr std::uint64_t kAdaptiveTxCapHardCeiling = 50'000;

struct AdaptiveTxCapSettings {
  bool enabled = true;
  std::uint64_t ceiling = 256;
  std::uint64_t floor = 100;    // already at most the ceiling
  std::uint64_t initial = 256;  // already clamped into [floor, ceiling]
  std::uint64_t grow_streak = 2;
  std::uint64_t shrink_streak = 2;
};

// VELTA_ADAPTIVE_TX_BLOCK_CAP (off only for "false", "FALSE", "no", "NO", "0"),
// VELTA_MAX_TXS_PER_BLOCK_SOFT, VELTA_ADAPTIVE_TX_BLOCK_MIN_CAP, _INITIAL_CAP, _GROW_STREAK
// and _SHRINK_STREAK.
AdaptiveTxCapSettings adaptive_tx_cap_settings();

// The cap to use now; initialises the controller on first use.
std::uint64_t current_adaptive_tx_cap();

// Reports one produced block. `slot_ms` and `finalized_slot` are the slot length and the
// last finalized slot at the time of the report.
void update_adaptive_tx_cap_with(std::uint64_t slot, std::uint64_t tx_count, std::uint64_t elapsed_ms, bool success,
                                 std::uint64_t slot_ms, std::uint64_t finalized_slot);
// The same with the node's slot length and last finalized slot.
void update_adaptive_tx_cap(std::uint64_t slot, std::uint64_t tx_count, std::uint64_t elapsed_ms, bool success);

// Forgets the controller's state (current cap and streaks), for tests.
void reset_adaptive_tx_cap_state();

}  // namespace velta::blockchain::production
