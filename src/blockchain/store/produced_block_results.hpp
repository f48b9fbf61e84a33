#pragma once
// PRODUCED_BLOCK_RESULTS (also LEADER_APPLY_CACHE): the dry-run result of each block this node
// produced, by block hash. Block generation inserts; the block store takes the entry out when it
// stores that block and may reuse it instead of executing again.
#include <cstddef>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/block_apply_result.hpp"

namespace velta::blockchain {

// Entries kept at most; a block that never reaches the store must not pin its result forever,
// so the oldest entry goes first.
inline constexpr std::size_t kProducedBlockResultsCapacity = 1'024;

// Stores `result` under `block_hash`, replacing an earlier entry for that hash.
void insert_produced_block_result(const std::string& block_hash, BlockApplyResult result);
// Removes and returns the entry stored under the block's hash, or none.
std::optional<BlockApplyResult> take_produced_block_result(const Block& block);
inline std::optional<BlockApplyResult> take_leader_apply_result(const Block& block) {
  return take_produced_block_result(block);
}
// The taken result may stand for the block's execution: the block declares a state root equal
// to the result's, its tx_root equals the result's, and every transaction is a Transfer, Vote
// or EvmTransfer.
bool produced_result_matches(const Block& block, const BlockApplyResult& result);
inline bool leader_dry_run_compatible(const Block& block, const BlockApplyResult& result) {
  return produced_result_matches(block, result);
}
std::size_t produced_block_results_size();
void clear_produced_block_results();

}  // namespace velta::blockchain
