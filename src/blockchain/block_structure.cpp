#include "blockchain/block_structure.hpp"

#include <fmt/format.h>

#include "blockchain/block_hash.hpp"
#include "blockchain/block_limits.hpp"
#include "blockchain/block_signature.hpp"
#include "blockchain/slot_vrf.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

bool block_structure_is_root(std::string_view text) {
  Hash32 out{};
  return text.size() == 64 && util::hex_decode_into(text, out).has_value();
}

}  // namespace

Status validate_block_structure(const Block& block) {
  if (auto limits = check_block_resource_limits(block); !limits) return limits;
  if (block.is_snapshot_stub) {
    return Err(fmt::format("snapshot metadata stub #{} slot {} is not a consensus block body", block.index, block.slot));
  }
  if (block.index != 0) {
    if (!block.state_root) {
      return Err(fmt::format("missing state_root for non-genesis block #{} slot {}", block.index, block.slot));
    }
    if (!block_structure_is_root(*block.state_root)) {
      return Err(fmt::format("invalid state_root for non-genesis block #{} slot {}", block.index, block.slot));
    }
    if (!block_structure_is_root(block.tx_root)) {
      return Err(fmt::format("invalid tx_root for non-genesis block #{} slot {}", block.index, block.slot));
    }
  }
  const std::string computed = compute_block_hash(block);
  if (computed != block.hash) {
    return Err(fmt::format("block.hash mismatch for block #{} slot {}: expected {}, got {}", block.index, block.slot,
                           std::string_view(computed).substr(0, 16), std::string_view(block.hash).substr(0, 16)));
  }
  if (block.index != 0 && !verify_block_signature(block, block.leader_pubkey)) {
    return Err(fmt::format("invalid block signature for block #{} slot {} (leader {})", block.index, block.slot,
                           std::string_view(block.leader_pubkey).substr(0, 12)));
  }
  return verify_slot_vrf_proof(block);
}

}  // namespace velta::blockchain
