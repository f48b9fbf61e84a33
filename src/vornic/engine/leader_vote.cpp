#include "vornic/engine/leader_vote.hpp"

namespace velta::vornic {

runtime::Task<void> create_leader_vote_for_block(VornicBft&, std::uint64_t, Hash32, Hash32) { co_return; }  // STAND-IN

runtime::Task<void> self_vote_hook(EngineHandle engine, std::uint64_t slot, Hash32 block_hash, Hash32 parent_hash) {
  if (!engine) co_return;
  auto guard = co_await engine->read();
  auto run = create_leader_vote_for_block(const_cast<VornicBft&>(*guard), slot, block_hash, parent_hash);
  co_await std::move(run);
}

runtime::Task<bool> convergence_vote(VornicBft&, const StakeDenominator&, std::uint64_t) { co_return false; }

}  // namespace velta::vornic
