#pragma once
// Cutting the in-memory chain back to its finalized block.
#include <cstdint>
#include <functional>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// The chain rollback: removes the blocks above `target_index` from the write-locked chain and
// reverts their effects; `allow_deep` lifts the depth limit. Gives the number of blocks removed.
using UndoBlocksFn =
    std::function<Result<std::uint64_t>(ChainWriteGuard& chain, std::uint64_t target_index, bool allow_deep)>;

// Checks under the read lock that a finalized block exists and is held locally, then discards
// every block above it under the write lock (never both locks at once). Gives the count that
// the rollback removed, 0 when the tip is at or below the finalized block, or an error text.
runtime::Task<Result<std::uint64_t>> reset_to_finalized(std::shared_ptr<ChainLock> chain, UndoBlocksFn undo_blocks);

}  // namespace velta::blockchain
