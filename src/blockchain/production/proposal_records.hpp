#pragma once
// The records a leader keeps of its own proposals: the insertion into PROPOSED_BLOCKS with
// its same-hash rule, PROPOSED_SLOTS with its bound, and BROADCASTED_BLOCKS.
#include <cstddef>
#include <cstdint>
#include <string>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/insertion_ordered_map.hpp"
#include "util/sharded_map.hpp"

namespace velta::blockchain::production {

// No transactions, a tx_root empty or all 64 zeros, no state root, no poh, no signature.
bool is_placeholder_body(const Block& block);

// Adds `block` to the list of its slot under the held write side. A block with the same hash
// is replaced only by a block that is neither a snapshot stub nor a placeholder body, and
// only when the stored one is either.
void insert_proposed_block_locked(storage::ProposedBlocksBySlot& map, Block block);
// Takes the write side (no time-out) and inserts.
runtime::Task<void> insert_proposed_block(storage::ProposedBlocks& proposed, Block block);
runtime::Task<void> insert_proposed_block(Block block);

// Slots this node produced a block for; a snapshot restore empties it.
using ProposedSlots = util::ShardedMap<std::uint64_t, char>;
ProposedSlots& PROPOSED_SLOTS();
inline constexpr std::size_t kProposedSlotsLimit = 10'000;
inline constexpr std::uint64_t kProposedSlotsKeep = 5'000;
// Inserts `slot`; above kProposedSlotsLimit entries removes every slot below slot - 5000
// (saturating at 0) and logs the shrink.
void record_proposed_slot(ProposedSlots& slots, std::uint64_t slot);

// Block hashes already propagated by this node, oldest first (trimmed oldest first).
using BroadcastedBlocks = util::InsertionOrderedMap<std::string, char>;
BroadcastedBlocks& BROADCASTED_BLOCKS();
// True when the hash was not there yet (and is now).
bool mark_broadcasted(BroadcastedBlocks& set, const std::string& hash);

}  // namespace velta::blockchain::production

namespace velta::blockchain::production {

// The process-wide proposal-parent index: block hash -> (slot, parent hash).
struct ProposalParent {
  std::uint64_t slot = 0;
  std::string parent_hash;
};
using ProposalParents = util::ShardedMap<std::string, ProposalParent>;
ProposalParents& PROPOSAL_PARENTS();
// Above this many entries, recording drops those more than kProposalParentsKeepSlots slots
// below the recorded one.
inline constexpr std::size_t kProposalParentsPruneAbove = 16'384;
inline constexpr std::uint64_t kProposalParentsKeepSlots = 4'096;
// Records (replacing) the slot and parent of `hash`; nothing when either text is empty.
void record_proposal_parent(std::uint64_t slot, const std::string& hash, const std::string& parent_hash);

// False for a snapshot stub; else whether the block carries transactions, a state root that
// is neither empty nor all zeros, a temporal anchor, execution group offsets or a VRF proof.
bool block_has_content(const Block& block);

}  // namespace velta::blockchain::production
