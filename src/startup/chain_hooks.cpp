#include "startup/chain_hooks.hpp"

#include <string>
#include <utility>

#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/leader_view.hpp"
#include "network/block_handler.hpp"
#include "network/singletons.hpp"
#include "node/assembly/node_state.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/leader.hpp"

namespace velta::startup {

void install_slot_leader_schedule() {
  blockchain::set_slot_leader_source([](std::uint64_t slot, const blockchain::ValidatorList& list) {
    return vornic::expected_leader_for_slot(slot, list.validators);
  });
}

std::optional<std::uint64_t> orphan_ancient_cutoff() {
  return blockchain::ancient_ingest_cutoff(blockchain::HIGHEST_BLOCK_SLOT.load(), vornic::global_finalized_slot());
}

blockchain::OrphanCollectorHooks node_orphan_collector_hooks() {
  blockchain::OrphanCollectorHooks hooks;
  hooks.node_state_ready = [] { return network::try_get_node_state() != nullptr; };
  hooks.replay = [](blockchain::Block block, std::string source) {
    return network::handle_proposed_block(std::move(block), std::move(source));
  };
  hooks.ancient_cutoff = orphan_ancient_cutoff;
  hooks.request_parent = [](std::string parent) { return blockchain::request_missing_parent(std::move(parent)); };
  return hooks;
}

void install_node_block_intake(runtime::TaskGroup& tasks, std::shared_ptr<storage::Database> database,
                               std::shared_ptr<blockchain::ChainLock> chain) {
  network::BlockIntakeServices services;
  services.chain = std::move(chain);
  services.store = std::move(database);
  services.tasks = &tasks;
  services.syncing = [] {
    auto state = network::try_get_node_state();
    return state && state->sync_in_progress && state->sync_in_progress->load();
  };
  network::install_proposed_block_intake(std::move(services));
}

}  // namespace velta::startup
