#pragma once
// Making the node's own signed vote durable together with the tower that holds it.
#include <cstdint>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

// One durable batch: the vote in finality_votes under its finality-vote key, the encoded tower
// under vornic_tower_state_v1, and vornic_tower_recovery_state_v1 deleted. The tower's read
// lock is held only while encoding, so callers must not hold the tower lock. False (logged
// "[SELF-VOTE DB] ...") when the tower cannot be encoded or the batch cannot be written;
// nothing is stored then. Without a database nothing is written and the answer is true.
// STAND-IN: the vote gate, the vote credit and the consensus-manager feed are not built yet;
// a written vote answers true.
runtime::Task<bool> persist_self_vote_and_tower(VornicBft& engine, const SignedVote& vote, std::uint64_t slot);

}  // namespace velta::vornic
