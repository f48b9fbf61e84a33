#pragma once
// The leader's own YES vote on the block it has just produced, and the finalization pass's
// convergence hook.
#include <chrono>
#include <cstdint>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/quorum.hpp"

namespace velta::vornic {

inline constexpr auto LEADER_VOTE_POOL_READ_TIMEOUT = std::chrono::seconds(3);
inline constexpr auto LEADER_VOTE_BROADCAST_TIMEOUT = std::chrono::seconds(12);

// Casts the node's vote for its own block: the duplicate check under the pool's read lock (3 s),
// the ancestry check, the tower rule, signing, the append-and-persist step, then the broadcast
// (12 s). The caller holds the engine handle's read lock; nothing here takes it again.
runtime::Task<void> create_leader_vote_for_block(VornicBft& engine, std::uint64_t slot, Hash32 block_hash,
                                                 Hash32 parent_hash);

// The background task block production starts for its new block: waits for the engine
// handle's read lock, runs create_leader_vote_for_block and releases the lock.
runtime::Task<void> self_vote_hook(EngineHandle engine, std::uint64_t slot, Hash32 block_hash, Hash32 parent_hash);

// The finalization pass's convergence hook; inert: always false, no state touched.
runtime::Task<bool> convergence_vote(VornicBft& engine, const StakeDenominator& pass,
                                     std::uint64_t total_registered_stake);

}  // namespace velta::vornic
