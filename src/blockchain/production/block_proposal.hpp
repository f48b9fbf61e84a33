#pragma once
// create_proposed_block_and_broadcast: the proposal of a led slot. Parent selection under
// one chain-state read hold, the slot guard, block generation and the hand-off.
#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "blockchain/production/block_generation.hpp"
#include "blockchain/production/parent_repair.hpp"
#include "blockchain/production/parent_selection.hpp"
#include "blockchain/production/proposal_handoff.hpp"
#include "consensus/vote_actor.hpp"
#include "runtime/task.hpp"

namespace velta::blockchain::production {

struct ConsensusViewRead {
  bool manager_exists = false;
  std::optional<ConsensusTip> best_tip;  // none also when the manager's lock timed out
};

// This node's latest proposal. The next led slot first waits a bounded time for it to be
// stored, so that it builds on that block rather than beside it on the same parent.
class OwnProposalRecord {
 public:
  struct Entry {
    std::uint64_t slot = 0;
    std::string hash;
  };
  void record(std::uint64_t slot, std::string hash);
  std::optional<Entry> latest() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> latest_;
};

// How long a led slot waits for the node's previous proposal to be stored, and how often it looks.
inline constexpr std::chrono::milliseconds kOwnProposalSettleLimit{400};
inline constexpr std::chrono::milliseconds kOwnProposalSettlePoll{20};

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
  // start_self_healing_tasks without a spawner.
  std::function<void(ParentSelectionRequests&)> start_self_healing;
  std::function<ParentSelectionSettings()> settings;
  // Empty: the slot does not wait for the previous own proposal.
  std::shared_ptr<OwnProposalRecord> own_proposal;
  GenerationServices generation;
  HandoffServices handoff;
};

// Rebuilds the consensus manager's fork-choice cache from `materialized` under its write lock,
// after replacing its genesis when `genesis` is not empty, logs `done` (at debug for the genesis
// self-heal, else at info) and clears CM_REHYDRATE_IN_PROGRESS, also without a manager.
runtime::Task<void> rehydrate_fork_choice(consensus::ManagerHandle manager, std::vector<consensus::ChainLink> materialized,
                                          std::string genesis, std::string done);

// Starts, through `spawn`, the tasks the choice asked for: one rehydration per request of
// `rehydrate_reasons` that wins CM_REHYDRATE_IN_PROGRESS, the self-heal the choice already
// claimed it for, the missing-parent repair (repair_missing_parent with `repair`, spawning
// through `spawn` when `repair.spawn` is empty) and the stale-finality reset of `manager` and
// `engine`. A task that cannot be started clears its flag.
using SelfHealSpawner = std::function<bool(runtime::Task<void>)>;
inline constexpr std::string_view kStaleFinalityResetReason = "finalized pointer is ahead of/missing from materialized chain";
void start_self_healing_tasks(ParentSelectionRequests& requests, const consensus::ManagerHandle& manager,
                              const SelfHealSpawner& spawn, ParentRepairServices repair = {},
                              vornic::EngineHandle engine = nullptr);

runtime::Task<Result<Block, std::string>> create_proposed_block_and_broadcast(std::uint64_t slot,
                                                                              const ProposalServices& services);

}  // namespace velta::blockchain::production
