#pragma once
// The working state of one block's execution: the account cache with the state before the
// block, the transactions to skip, the output lists and the fee totals.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blockchain/error.hpp"
#include "blockchain/evm_log.hpp"
#include "blockchain/state_root.hpp"
#include "contract/token_records.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

// Loads one account's stored state (a zero balance when the account was never stored).
using AccountLoader = std::function<Result<AccountDelta, BlockchainError>(const std::string& address)>;

struct ExecutionContext {
  AccountDeltaMap accounts;
  AccountDeltaMap prior_accounts;
  std::set<std::string> skip;  // hex hashes that an ancestor already included
  std::vector<KvUpdate> kv_updates;
  std::vector<contract::Contract> contract_deployments;
  std::vector<StakingOp> staking_ops;
  // The block's EVM changes (one Account or Destroyed record per address, ascending, each
  // followed by its slots) and logs.
  std::vector<EvmStateChange> evm_changes;
  std::vector<StoredEvmLog> evm_logs;
  u128 total_fees = 0;
  u128 burned_fees = 0;
  AccountLoader load_account;
  // The block's working token state: copied from the process-wide state at the block's first
  // token operation, then carried from one successful token operation to the next.
  std::optional<contract::TokenProgramState> token_state;
};

}  // namespace velta::blockchain
