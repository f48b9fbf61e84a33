#pragma once
// The governance driver: every 4 s (missed ticks skipped) one engine tick with the chain's
// current slot and the stake of the validators at or above the minimum stake.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "governance/engine.hpp"
#include "runtime/task.hpp"
#include "vornic/validator_snapshot.hpp"


namespace velta::startup {

inline constexpr runtime::Duration kGovernanceTickPeriod = std::chrono::seconds(4);

struct GovernanceDriverSources {
  std::function<runtime::Task<std::uint64_t>()> current_slot;
  std::function<vornic::SharedValidatorSnapshot()> snapshot;
  std::function<std::uint64_t()> min_stake;
  std::function<std::vector<governance::GovernanceOutcome>(std::uint64_t slot, std::uint64_t total_stake)> tick;
};

// The node's: the chain's current slot under its read lock, the process validator snapshot,
// the process minimum stake and the process engine.
GovernanceDriverSources process_governance_sources(std::shared_ptr<blockchain::ChainLock> chain);

// Never ends.
runtime::Task<void> governance_driver_task(GovernanceDriverSources sources);

}  // namespace velta::startup
