#pragma once
// The guard of every YES vote the node signs: the block must lie above the engine's finalized
// slot and its ancestry, as far as local blocks show it, must lead back to exactly the block
// finalized there. When that cannot be shown in time the node abstains.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr auto ANCESTRY_CHAIN_LOCK_TIMEOUT_MS = std::chrono::milliseconds(250);
inline constexpr auto ANCESTRY_PROPOSED_LOCK_TIMEOUT_MS = std::chrono::milliseconds(100);
inline constexpr std::size_t ANCESTRY_MAX_WALK_BLOCKS = 200'000;

// True when the node may vote YES for (block_hash, slot); parent_hash is all zero when the
// caller has none. Permissive without finality information (finalized slot 0, no recorded
// hash for it, no chain state); refuses at or below finality, on a conflicting ancestor, on
// an ancestor no local source holds, on an empty previous hash above finality, after
// ANCESTRY_MAX_WALK_BLOCKS steps, and when the chain's read lock does not come within
// ANCESTRY_CHAIN_LOCK_TIMEOUT_MS. Known blocks come from the chain (snapshot stubs left out),
// then the engine's proposals, then PROPOSED_BLOCKS (both with full bodies only; the latter
// skipped when busy for ANCESTRY_PROPOSED_LOCK_TIMEOUT_MS); an earlier source wins.
runtime::Task<bool> check_vote_ancestry(VornicBft& engine, Hash32 block_hash, Hash32 parent_hash, std::uint64_t slot);

}  // namespace velta::vornic
