#pragma once
// The canonical genesis block: every field fixed, `state_root` the embedded manifest
// commitment, `hash` its block hash. Every node builds the same block from the program alone.
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/block_hash.hpp"

namespace velta::blockchain {

// The genesis block with its hash; logs "Genesis block hash computed: {}". Never fails (a
// defective built-in manifest ends the process on first use). No other side effect.
Block create_genesis_block();
// The same operation under the name the genesis checks use.
inline Block compute_genesis_hash() { return create_genesis_block(); }

// The genesis block without the log line.
Block canonical_genesis_block();

// The canonical genesis hash built into the program (network.json), or the genesis hash of
// the test genesis while a ScopedTestGenesis is in force.
std::string builtin_canonical_genesis_hash();

}  // namespace velta::blockchain
