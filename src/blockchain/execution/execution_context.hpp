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
#include "contract/execution/contract_execution.hpp"
#include "contract/token_records.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

// Loads one account's stored state (a zero balance when the account was never stored).
using AccountLoader = std::function<Result<AccountDelta, BlockchainError>(const std::string& address)>;
// Runs one contract transaction of the block and merges its outcome into the context;
// blocking. The outcome, or the text of the transaction's failure.
using ContractTxRunner =
    std::function<Result<contract::ContractTxOutcome>(const transaction::Transaction& tx, std::uint64_t slot)>;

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
  // Unset on a node without contract store: contract transactions then only pay.
  ContractTxRunner run_contract_tx;
  // What the block's contract calls may still burn together.
  std::uint64_t contract_fuel_left = contract::kBlockContractFuel;
};

}  // namespace velta::blockchain
