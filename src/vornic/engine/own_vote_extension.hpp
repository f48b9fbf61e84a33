#pragma once
// Extension of the node's own votes along its canonical chain, once per finalization pass: from
// the tower's newest vote, a YES vote for each next local block while the ancestry check and the
// tower allow it, so that a small validator set does not leave descendants' stake split.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/vote_tasks.hpp"

namespace velta::vornic {

inline constexpr std::size_t VOTE_EXTENSION_MAX_STEPS = 256;
inline constexpr auto VOTE_EXTENSION_CHAIN_LOCK_TIMEOUT = std::chrono::milliseconds(200);
inline constexpr auto VOTE_EXTENSION_BROADCAST_LIMIT = std::chrono::seconds(8);

// Walks the chain's full blocks in (finalized_before, current_slot] from the tower's newest vote
// (or its root). A pooled own vote for another block of a slot ends the walk: the node never
// signs a second block of one slot. A vote is broadcast only once it is durable; a failed
// durable write withdraws it from the pool and ends the walk. Returns the votes cast.
runtime::Task<std::size_t> extend_own_votes(VornicBft& engine, std::uint64_t finalized_before,
                                            std::uint64_t current_slot, VoteBroadcast broadcast);
inline runtime::Task<std::size_t> extend_own_votes(VornicBft& engine, std::uint64_t finalized_before,
                                                   std::uint64_t current_slot) {
  return extend_own_votes(engine, finalized_before, current_slot, own_vote_broadcast());
}

}  // namespace velta::vornic
