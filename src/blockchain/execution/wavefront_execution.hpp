#pragma once
// Parallel application of a block in wavefronts: the per-transaction executors (the lock-free
// CPU path for the simple types, the asynchronous one for contract and token transactions)
// and the driver that runs each wavefront and merges its outcomes in block order into the
// execution context.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "blockchain/execution/execution_context.hpp"
#include "blockchain/execution/lumet_pool.hpp"
#include "contract/token_records.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}
namespace velta::contract {
class ContractStore;
}

namespace velta::blockchain {

// The effects of one applied transaction, not yet merged.
struct TransactionOutcome {
  AccountDeltaMap accounts;
  std::vector<KvUpdate> kv_updates;
  std::vector<contract::Contract> contract_deployments;
  std::vector<StakingOp> staking_ops;
  std::uint64_t fee = 0;
  std::uint64_t index = 0;
  // What the merge needs beyond the effects to match the sequential path: the contract
  // execution fee (burned), the stored states a contract call read, and a token operation's
  // resulting working token state.
  std::uint64_t execution_fee = 0;
  AccountDeltaMap read_before;
  std::optional<contract::TokenProgramState> token_state;
};
using TransactionResult = Result<TransactionOutcome, BlockchainError>;

// The simple types against copies of the sender's and recipient's cached states.
TransactionResult execute_disjoint_tx(const transaction::Transaction& tx, const std::optional<AccountDelta>& sender,
                                      const std::optional<AccountDelta>& recipient, std::uint32_t index);
// execute_disjoint_tx for the block's transaction at `index`, looked up in `accounts`.
TransactionResult lumet_execute_indexed(const Block& block, const AccountDeltaMap& accounts, std::uint32_t index);

// What a contract transaction gives back, with the stored states its calls read.
struct ContractRun {
  contract::ContractTxOutcome outcome;
  AccountDeltaMap read_before;
};
// Runs a contract transaction seeing `sender` (already debited) in place of the cached sender.
using ContractRunFn =
    std::function<runtime::Task<Result<ContractRun>>(const transaction::Transaction& tx, AccountDelta sender)>;

struct TransactionApplyInputs {
  // Unset on a node without contract store: a contract transaction then changes nothing and
  // reports no fee.
  ContractRunFn run_contract;
  // The block's working token state as the wavefront found it; none copies the program state.
  std::optional<contract::TokenProgramState> token_state;
  std::uint64_t slot = 0;
  std::string tx_hash;
};

// Applies one transaction of any type to private copies; asynchronous for contract calls and
// the token program's read lock.
runtime::Task<TransactionResult> apply_transaction(transaction::Transaction tx, std::optional<AccountDelta> sender,
                                                   std::optional<AccountDelta> recipient,
                                                   TransactionApplyInputs inputs, std::uint64_t index);

// Runs the asynchronous members (block indices, ascending) of one wavefront against the
// context as it stands; the results in completion order. Blocking.
using AsyncWavefrontRunner = std::function<std::vector<TransactionResult>(const std::vector<std::uint32_t>& indices)>;
using CpuExecutor = std::function<TransactionResult(const Block&, const AccountDeltaMap&, std::uint32_t)>;

struct WavefrontExecutors {
  CpuExecutor cpu = lumet_execute_indexed;
  AsyncWavefrontRunner run_async;
};

// The node's asynchronous runner: contract transactions of a wavefront run one after another in
// block order (they share the block's fuel), token operations beside them, all as one parallel
// group on `ex`; the calling thread waits.
AsyncWavefrontRunner make_async_wavefront_runner(boost::asio::any_io_executor ex, ExecutionContext& ctx,
                                                 const Block& block, const std::vector<std::string>& tx_hashes,
                                                 std::shared_ptr<contract::ContractStore> contracts,
                                                 std::shared_ptr<storage::Store> db,
                                                 std::shared_ptr<const std::map<std::uint64_t, std::string>> hashes);

// Applies the block's transactions in wavefronts: any failed transaction refuses the block.
// EVM contract transactions and skipped hashes are passed over. Blocking.
BlockchainStatus apply_block_in_wavefronts(ExecutionContext& ctx, const Block& block, LumetPipeline& scheduler,
                                           const std::vector<std::string>& tx_hashes,
                                           const WavefrontExecutors& executors);

}  // namespace velta::blockchain
