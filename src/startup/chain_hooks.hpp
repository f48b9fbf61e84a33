#pragma once
// What start-up hands the chain state and the orphan collector: the leader schedule that
// settles same-slot conflicts, and the collector's hooks.
#include <cstdint>
#include <optional>
#include <string>

#include "blockchain/store/orphan_collector.hpp"

namespace velta::startup {

// Makes the leader schedule (vornic::expected_leader_for_slot over the chain's validator
// list) the chain state's slot-leader source. Runs before the first block is inserted.
void install_slot_leader_schedule();

// The collector's ancient cutoff: the chain's highest inserted slot against the finalized-slot
// gauge, both read at each call.
std::optional<std::uint64_t> orphan_ancient_cutoff();

// STAND-IN for the proposed-block intake: refuses every block ("proposed-block intake is not
// available").
runtime::Task<Status> handle_proposed_block_stand_in(blockchain::Block block, std::string source);

// The node's collector hooks: node-state readiness, the proposed-block intake stand-in, the
// ancient cutoff above and the parent request.
blockchain::OrphanCollectorHooks node_orphan_collector_hooks();

}  // namespace velta::startup
