#pragma once
// The three ways a block enters the in-memory chain. Each takes the caller's write guard and
// ownership of the block, and reports a refusal as false plus one log line.
#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"

namespace velta::blockchain {

// Largest index gap above the tip that is kept as is (a node catching up to a higher height).
inline constexpr std::uint64_t kMaxAcceptedIndexGap = 2'000;

// Block storage, buffered processing, block intake and catch-up: appends at the tip, upgrades
// a placeholder of the same hash in place, or refuses (header-only, duplicate, a slot
// another block holds, a slot that does not advance, a parent that is not the tip). Heights
// that disagree with the tip are converted; an empty chain gets the genesis block first.
// True when the chain changed.
bool add_block_to_chain(const ChainWriteGuard& chain, Block block);

// The commit pipeline's finalized blocks: stricter than add_block_to_chain, a finalized
// block never replaces another block of its slot and lands only on the tip. True when the
// block is in the local chain afterwards (appended, upgraded, or already on the tip's path).
bool push_finalized_block_to_chain(const ChainWriteGuard& chain, Block block);

// Ledger replay at start-up: appends the stored block without checks (its hash kept) and
// records it in RECENT_HASHES. True when its parent is not the previous tip.
bool append_replayed_block(const ChainWriteGuard& chain, Block block);
inline bool push_block_unchecked(const ChainWriteGuard& chain, Block block) {
  return append_replayed_block(chain, std::move(block));
}

// Empties the window, the hash and slot indexes and the height bookkeeping before a replay
// rebuilds the chain: afterwards the chain holds no blocks and reports height 0.
void reset_chain_for_replay(const ChainWriteGuard& chain);

}  // namespace velta::blockchain
