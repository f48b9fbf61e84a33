#pragma once
// create_proposed_block_and_broadcast: the proposal of a led slot. Parent selection under
// one chain-state read hold, the slot guard, block generation and the hand-off.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "blockchain/production/block_generation.hpp"
#include "blockchain/production/parent_selection.hpp"
#include "blockchain/production/proposal_handoff.hpp"
#include "runtime/task.hpp"

namespace velta::blockchain::production {

struct ConsensusViewRead {
  bool manager_exists = false;
  std::optional<ConsensusTip> best_tip;  // none also when the manager's lock timed out
};

struct ProposalServices {
  std::shared_ptr<ChainLock> chain_state;
  // The fork-choice best tip under the manager's read lock (500 ms); empty: no manager.
  std::function<runtime::Task<ConsensusViewRead>()> consensus_view;
  std::function<std::uint64_t()> blocks_behind;
  std::function<void(std::uint64_t)> set_blocks_behind;
  // The slot manager's current slot (none without one) and its raise to a parent floor.
  std::function<std::optional<std::uint64_t>()> clock_slot;
  std::function<void(std::uint64_t)> raise_clock_to;
  // Starts the repair, rehydration, self-heal and reset tasks a choice asked for; empty:
  // each is logged and a claimed single-flight flag is cleared at once.
  std::function<void(const ParentSelectionRequests&)> start_self_healing;
  std::function<ParentSelectionSettings()> settings;
  GenerationServices generation;
  HandoffServices handoff;
};

// The stand-in of the self-healing tasks: logs each request and clears the claimed flag.
void log_self_healing_requests(const ParentSelectionRequests& requests);

runtime::Task<Result<Block, std::string>> create_proposed_block_and_broadcast(std::uint64_t slot,
                                                                              const ProposalServices& services);

}  // namespace velta::blockchain::production
