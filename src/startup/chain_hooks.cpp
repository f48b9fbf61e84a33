#include "startup/chain_hooks.hpp"

#include <string>
#include <utility>

#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/leader_view.hpp"
#include "metrics/metrics.hpp"
#include "network/singletons.hpp"
#include "vornic/leader.hpp"

namespace velta::startup {

void install_slot_leader_schedule() {
  blockchain::set_slot_leader_source([](std::uint64_t slot, const blockchain::ValidatorList& list) {
    return vornic::expected_leader_for_slot(slot, list.validators);
  });
}

std::optional<std::uint64_t> orphan_ancient_cutoff() {
  return blockchain::ancient_ingest_cutoff(blockchain::HIGHEST_BLOCK_SLOT.load(),
                                           metrics::metric_cells().finalized_slot.load());
}

// STAND-IN for proposed-block intake, which does not exist yet: every replayed orphan is
// refused, so the collector puts it back into the pool.
runtime::Task<Status> handle_proposed_block_stand_in(blockchain::Block, std::string) {
  co_return Err(std::string("proposed-block intake is not available"));
}

blockchain::OrphanCollectorHooks node_orphan_collector_hooks() {
  blockchain::OrphanCollectorHooks hooks;
  hooks.node_state_ready = [] { return network::try_get_node_state() != nullptr; };
  hooks.replay = handle_proposed_block_stand_in;
  hooks.ancient_cutoff = orphan_ancient_cutoff;
  hooks.request_parent = [](std::string parent) { return blockchain::request_missing_parent(std::move(parent)); };
  return hooks;
}

}  // namespace velta::startup
