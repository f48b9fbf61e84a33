#pragma once
// PROPOSED_BLOCKS: slot -> the blocks proposed or seen for that slot, behind an asynchronous
// read/write lock. Block production inserts; readers on hot paths only try the lock
// (try_read) and treat a busy lock as "nothing there".
#include <cstdint>
#include <map>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/sync.hpp"

namespace velta::storage {

using ProposedBlocksBySlot = std::map<std::uint64_t, std::vector<blockchain::Block>>;
using ProposedBlocks = runtime::RwLock<ProposedBlocksBySlot>;

// The process-wide map, created empty on first use.
ProposedBlocks& PROPOSED_BLOCKS();

// A copy of the first block stored for `slot`; nothing when the lock is busy or the slot has
// no block. Never waits.
std::optional<blockchain::Block> try_first_proposed_block(ProposedBlocks& proposed, std::uint64_t slot);

}  // namespace velta::storage
