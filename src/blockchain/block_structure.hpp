#pragma once
// The structural check of one block without chain state: resource limits, no snapshot stub,
// well-formed roots, the recomputed hash, the producer's signature and the slot proof.
#include "blockchain/block.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// Nothing, or the first failure's text (the block named by its index and slot).
Status validate_block_structure(const Block& block);

}  // namespace velta::blockchain
