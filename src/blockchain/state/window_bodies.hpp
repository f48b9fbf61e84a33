#pragma once
// Transactions the chain window released (chain_state.hpp), read back from the store for the
// readers that copy window blocks and serve or inspect their transactions. The hashes are taken
// under the chain lock; the store is read after it is released.
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"

namespace velta::blockchain {

// The hashes of the blocks among `blocks` whose transactions `chain` released.
std::unordered_set<std::string> released_among(const Blockchain& chain, std::span<const Block> blocks);

// Gives each block of `blocks` whose hash is in `released` its transactions from the store block
// of the same hash (blocking). A block the store does not hold keeps none and is logged. Gives
// the number of blocks restored.
std::size_t restore_released_bodies(const storage::Database& db, std::span<Block> blocks,
                                    const std::unordered_set<std::string>& released);

// The same on the blocking pool; `blocks` are handed back. Without a database nothing changes.
runtime::Task<std::vector<Block>> with_released_bodies(std::shared_ptr<const storage::Database> db,
                                                       std::vector<Block> blocks,
                                                       std::unordered_set<std::string> released);

}  // namespace velta::blockchain
