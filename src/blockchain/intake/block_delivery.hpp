#pragma once
// process_block: a block a peer delivered over QUIC (sent whole or rebuilt from shreds).
// Refuses a block already taken in, keeps the three process-wide block-hash sets bounded,
// finds the parent in memory or in the database, checks the encoding of the proof-of-history
// link, validates the block in full and queues it in PROPOSED_BLOCKS under its slot. Nothing
// is stored and nothing is applied.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/execution/block_execution.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/insertion_ordered_map.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// Hashes of the delivered blocks that validated, oldest first. A snapshot restore clears it.
using SeenBlockHashes = util::InsertionOrderedMap<std::string, char>;
SeenBlockHashes& SEEN_BLOCK_HASHES();

// Above this many entries a block-hash set loses a fifth of them, oldest first.
inline constexpr std::size_t kBlockHashSetLimit = 50'000;

// The trim rule of SEEN_BLOCK_HASHES, BROADCASTED_BLOCKS and ACCOUNTS_COMMITTED_BLOCKS: with
// n > 50,000 entries, logs `announce(n)` and removes the oldest n / 5. Returns how many went.
template <class Set, class Announce>
std::size_t trim_block_hash_set(Set& set, Announce&& announce) {
  const std::size_t n = set.size();
  if (n <= kBlockHashSetLimit) return 0;
  announce(n);
  return set.evict_oldest(set.size() / 5);
}
// The three sets in order, each with its own line.
void trim_block_hash_sets();

// What process_block works with. `execution.database` is the main database, also read for
// the parent; `execution.chain` the chain state.
struct BlockDeliveryServices {
  BlockExecutionServices execution;
  storage::ProposedBlocks* proposed = nullptr;  // null: PROPOSED_BLOCKS()
};

// The node's services: its execution services over the main database and the chain state,
// and PROPOSED_BLOCKS.
BlockDeliveryServices node_block_delivery_services(std::shared_ptr<const storage::Database> database,
                                                   std::shared_ptr<ChainLock> chain);

// Success, also for a block that already validated here ("Already processed block {}"); an
// error text otherwise, which the transport logs as "[{peer}] Block rejected: {}" (or
// "Reassembled block rejected" for a block rebuilt from shreds). A refused block is not
// remembered: delivered again, it is checked again.
runtime::Task<Status> process_block(const Block& block, const BlockDeliveryServices& services);

}  // namespace velta::blockchain
