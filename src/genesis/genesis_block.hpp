#pragma once
// The canonical genesis block and the block hash it is identified by.
//
// Stand-ins: the chain-state and block-validation modules will own `compute_genesis_hash`
// and `compute_block_hash`; until they exist these are the definitions the genesis checks
// use. Both follow the chain's block-hash rules, so the hashes stay valid when they move.
#include <span>
#include <string>

#include "blockchain/block.hpp"
#include "util/bytes.hpp"

namespace velta::genesis {

// Root over 32-byte transaction hashes: BLAKE3("no_transactions") for none, the leaf
// itself for one, otherwise a BLAKE3 Merkle tree (odd levels duplicate their last node).
Hash32 transactions_merkle_root(std::span<const Hash32> leaves);

// BLAKE3 over previous_hash, slot, difficulty, poh, leader_pubkey, validator, state_root
// (when present), the transactions root and the anchor marker (0x00, or 0x01 and the
// anchor hash); 64 lowercase hex digits. The declared tx_root is not an input.
std::string compute_block_hash(const blockchain::Block& block);

// The network's canonical genesis block, its `hash` filled in; `state_root` carries the
// embedded manifest commitment. Logs "Genesis block hash computed: {}". Never fails.
blockchain::Block compute_genesis_hash();

// The genesis block without the log line.
blockchain::Block canonical_genesis_block();

// The canonical genesis hash built into the program (network.json), or the genesis hash of
// the test genesis while a ScopedTestGenesis is in force.
std::string builtin_canonical_genesis_hash();

}  // namespace velta::genesis
