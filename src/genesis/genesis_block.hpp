#pragma once
// The canonical genesis block and the block hash (owned by the chain records, see
// blockchain/genesis_block.hpp), under the names the genesis checks use.
#include "blockchain/genesis_block.hpp"

namespace velta::genesis {

using blockchain::builtin_canonical_genesis_hash;
using blockchain::canonical_genesis_block;
using blockchain::compute_block_hash;
using blockchain::compute_genesis_hash;
using blockchain::transactions_merkle_root;

}  // namespace velta::genesis
