#pragma once
// The block hash and the transactions root it commits to.
#include <span>
#include <string>

#include "blockchain/block.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

// Root over 32-byte transaction hashes: BLAKE3("no_transactions") for none, the leaf
// itself for one, otherwise a BLAKE3 Merkle tree (odd levels duplicate their last node).
Hash32 transactions_merkle_root(std::span<const Hash32> leaves);

// BLAKE3 over previous_hash, slot, difficulty, poh, leader_pubkey, validator, state_root
// (when present), the transactions root and the anchor marker (0x00, or 0x01 and the
// anchor hash); 64 lowercase hex digits. The declared tx_root is not an input.
std::string compute_block_hash(const Block& block);

}  // namespace velta::blockchain
