#pragma once
// Parent selection for a led slot: the fork-choice best tip when it is stored locally, the
// finalized block or the local tip in the stated cases, otherwise a skip while repair runs.
// The choice is computed from one chain-state read hold without waiting or I/O; the
// self-healing work it asks for (rehydration, repair, the stale-finality reset) is returned
// as requests for the caller to start as tasks.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "consensus/fork_choice.hpp"
#include "util/result.hpp"

namespace velta::blockchain::production {

inline constexpr std::uint64_t kParentStallEscapeSlots = 12;
inline constexpr std::size_t kParentAncestryWalkLimit = 4096;

// Which consensus tip has been missing locally, and since which production slot.
struct MissingCmTipTracker {
  std::mutex mutex;
  std::optional<std::string> tip_hash;
  std::uint64_t first_seen_slot = 0;
};
MissingCmTipTracker& MISSING_CM_TIP_TRACKER();
// Set by whoever starts a rehydration or self-heal task; cleared by that task.
std::atomic<bool>& CM_REHYDRATE_IN_PROGRESS();

struct ConsensusTip {
  std::string hash;
  std::uint64_t slot = 0;
};

struct ParentSelectionSettings {
  bool auto_reset_stale_finality = false;  // VELTA_AUTO_RESET_STALE_FINALITY
  std::uint64_t stale_gap_slots = 16;      // VELTA_STALE_FINALITY_RESET_GAP_SLOTS
  bool allow_local_tip_fallback = false;   // ALLOW_LOCAL_TIP_PARENT_FALLBACK
};
ParentSelectionSettings parent_selection_settings();

struct RepairRequest {
  std::uint64_t local_tip_slot = 0;
  std::uint64_t target_slot = 0;
  std::string target_hash;
  std::string reason;
};

enum class SelfHealTask { none, stale_tip_rehydration, genesis_self_heal, parent_mismatch_rehydration };

// What the choice asks the caller to start.
struct ParentSelectionRequests {
  std::vector<std::string> rehydrate_reasons;  // rehydrate_consensus_manager
  std::optional<RepairRequest> repair;         // repair_missing_parent
  std::optional<std::pair<std::string, std::uint64_t>> stale_finality_reset;  // tip hash, tip slot
  SelfHealTask self_heal = SelfHealTask::none;  // already claimed CM_REHYDRATE_IN_PROGRESS
  std::string local_genesis;                    // for the genesis self-heal
  std::optional<std::uint64_t> blocks_behind;   // new value of the sync counter
  // The whole in-memory chain, copied under the selection's hold when a rehydration or a
  // self-heal is asked for.
  std::vector<consensus::ChainLink> materialized;
  bool wants_rehydration() const { return !rehydrate_reasons.empty() || self_heal != SelfHealTask::none; }
};

struct ParentChoice {
  std::string hash;
  std::uint64_t index = 0;
  std::uint64_t slot = 0;
};

struct ParentSelectionInput {
  std::uint64_t slot = 0;
  bool cm_exists = false;
  std::optional<ConsensusTip> cm_tip;
  std::uint64_t blocks_behind = 0;
  std::uint64_t recorded_tip_slot = 0;
  ParentSelectionSettings settings;
};

// Steps under the chain read hold: the branch by finality, the local-tip alignment and the
// parent facts. Errors are the skip texts.
Result<ParentChoice, std::string> choose_parent(const Blockchain& chain, const ParentSelectionInput& input,
                                                MissingCmTipTracker& tracker, std::atomic<bool>& rehydrating,
                                                ParentSelectionRequests& requests);

// The production slot guard after the hold: a parent slot at or above the slot refuses, and
// asks the slot clock to rise to the parent slot when `clock_slot` is below it.
Status check_parent_slot_guard(std::uint64_t slot, const ParentChoice& parent, std::optional<std::uint64_t> clock_slot,
                               std::optional<std::uint64_t>& raise_clock_to);

}  // namespace velta::blockchain::production
