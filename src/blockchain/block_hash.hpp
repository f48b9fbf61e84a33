#pragma once
// The block hash and the transactions root it commits to.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The same hash from the fields themselves, for callers that hold them apart from a Block.
std::string block_hash_from_fields(std::string_view previous_hash, std::uint64_t slot, std::uint64_t difficulty,
                                   std::string_view poh, std::string_view leader_pubkey, std::string_view validator,
                                   const std::optional<std::string>& state_root, const Hash32& transactions_root,
                                   const std::optional<Hash32>& anchor_hash);

}  // namespace velta::blockchain
