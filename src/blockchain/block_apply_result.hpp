#pragma once
// What executing a block yields, and the self-check that a committing caller runs on it
// before storing its state-delta record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/evm_log.hpp"
#include "blockchain/state_root.hpp"
#include "blockchain/undo_block.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

struct Block;

// EVM state before the block, in the undo record's forms.
struct EvmUndo {
  std::vector<undo::NoncePreimage> nonce_preimages;
  std::vector<undo::AccountPreimage> account_preimages;
  std::vector<undo::CodeHashPreimage> code_hash_preimages;
  std::vector<undo::StoragePreimage> storage_preimages;
  bool operator==(const EvmUndo&) const = default;
};

struct BlockApplyResult {
  std::string block_hash;
  // Every account the block loaded or changed, with its final state.
  AccountDeltaMap accounts;
  // The state before the block of every account that execution loaded.
  AccountDeltaMap prior_accounts;
  std::vector<KvUpdate> kv_updates;  // sorted by key
  std::vector<contract::Contract> contract_deployments;
  std::vector<StakingOp> staking_ops;
  std::vector<StakingOp> staking_undo;
  std::vector<EvmStateChange> evm_changes;
  EvmUndo evm_undo;
  std::vector<StoredEvmLog> evm_logs;
  std::optional<Hash32> staking_digest;
  u128 total_fees = 0;
  u128 burned_fees = 0;
  std::string tx_root;
  Hash32 delta_hash{};
  Hash32 parent_state_root{};
  std::string state_root;
  std::vector<std::string> executed_tx_hashes;
};

// The undo record that rollback stores for the block.
UndoBlock build_undo_block(const BlockApplyResult& result);

// Proves the result self-consistent (its delta hashes to its delta hash, and that hash chained
// onto its parent root gives its declared root) and builds the record to store. Compares nothing
// outside the result.
Result<StateDeltaRecord> verify_apply_result_state_root(const Block& block, const BlockApplyResult& result);

}  // namespace velta::blockchain
