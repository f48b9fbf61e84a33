#pragma once
// The last stage of a committed refresh: when the chain has entered a new staking epoch,
// applies the staking epoch transition (unless block execution applies the stake table itself)
// and freezes the current set into `epoch_snapshot` for the epoch. One transition runs at a
// time in the process: overlapping cycles queue, and a cycle that finds its epoch frozen by
// the one before it does nothing.
#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"

namespace velta::validator {

inline constexpr std::uint64_t kSlotsPerStakingEpoch = 172'800;

struct EpochStageHooks {
  // The slot manager's current slot; nothing without one (the directory epoch then stands in).
  std::function<std::optional<std::uint64_t>()> current_slot;
  // The staking transition for an epoch; empty when block execution applies it (the activation
  // slot is configured).
  std::function<runtime::Task<Status>(std::uint64_t)> transition;
};

// The global slot manager and the global staking manager's transition (an error without a
// staking manager); no transition with VELTA_STAKING_ATOMIC_ACTIVATION_SLOT set.
EpochStageHooks process_epoch_stage_hooks();

runtime::Task<void> epoch_stage(ValidatorSetManager& manager, const EpochStageHooks& hooks);

}  // namespace velta::validator
