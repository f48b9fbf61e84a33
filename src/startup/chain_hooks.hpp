#pragma once
// What start-up hands the chain state and the orphan collector: the leader schedule that
// settles same-slot conflicts, and the collector's hooks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "blockchain/store/orphan_collector.hpp"

namespace velta::storage {
class Database;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::startup {

// Makes the leader schedule (vornic::expected_leader_for_slot over the chain's validator
// list) the chain state's slot-leader source. Runs before the first block is inserted.
void install_slot_leader_schedule();

// The collector's ancient cutoff: the chain's highest inserted slot against the finalized-slot
// gauge, both read at each call.
std::optional<std::uint64_t> orphan_ancient_cutoff();

// The node's collector hooks: node-state readiness, the proposed-block intake, the ancient
// cutoff above and the parent request.
blockchain::OrphanCollectorHooks node_orphan_collector_hooks();

// Installs the process-wide proposed-block intake over the node's chain state and database;
// its parent requests and verifications run in `tasks`.
void install_node_block_intake(runtime::TaskGroup& tasks, std::shared_ptr<storage::Database> database,
                               std::shared_ptr<blockchain::ChainLock> chain);

}  // namespace velta::startup
