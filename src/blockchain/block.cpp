#include "blockchain/block.hpp"

#include <utility>

namespace velta::blockchain {

Block BlockV1::into_block() && {
  Block b;
  b.index = index;
  b.previous_hash = std::move(previous_hash);
  b.timestamp = timestamp;
  b.transactions = std::move(transactions);
  b.tx_root = std::move(tx_root);
  b.hash = std::move(hash);
  b.difficulty = difficulty;
  b.poh = std::move(poh);
  b.signature = std::move(signature);
  b.slot = slot;
  b.parent_hash = std::move(parent_hash);
  b.state_root = std::move(state_root);
  b.leader_pubkey = std::move(leader_pubkey);
  b.validator = std::move(validator);
  b.tick_count = tick_count;
  b.temporal_anchor = std::move(temporal_anchor);
  b.execution_group_offsets = std::move(execution_group_offsets);
  b.is_snapshot_stub = is_snapshot_stub;
  return b;
}

Block block_without_transactions(const Block& block) {
  static_assert(sizeof(Block) == 584, "a Block field was added or removed: copy it here too");
  Block b;
  b.index = block.index;
  b.previous_hash = block.previous_hash;
  b.timestamp = block.timestamp;
  b.tx_root = block.tx_root;
  b.hash = block.hash;
  b.difficulty = block.difficulty;
  b.poh = block.poh;
  b.signature = block.signature;
  b.slot = block.slot;
  b.parent_hash = block.parent_hash;
  b.state_root = block.state_root;
  b.leader_pubkey = block.leader_pubkey;
  b.validator = block.validator;
  b.tick_count = block.tick_count;
  b.temporal_anchor = block.temporal_anchor;
  b.execution_group_offsets = block.execution_group_offsets;
  b.is_snapshot_stub = block.is_snapshot_stub;
  b.vrf_proof = block.vrf_proof;
  return b;
}

}  // namespace velta::blockchain
