#pragma once
// One ContractDeploy or ContractCall transaction of a block being executed: a deployment
// returns the new Contract record, a call runs the named export and takes the execution fee
// from the sender inside the returned account changes. Nothing is written anywhere; the
// caller applies the outcome.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_data.hpp"
#include "blockchain/state_delta.hpp"
#include "contract/contract_record.hpp"
#include "contract/runtime/call_contract.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::contract {

class ContractStore;

// The fuel that all contract calls of one block may burn together, nested calls included. A
// call that meets it spent fails with the fuel-exhaustion text, at the same call on every node.
inline constexpr std::uint64_t kBlockContractFuel = 200'000'000;

struct ContractExecutionLimits {
  std::uint32_t retries;             // after "Contract WASM not found"
  std::uint32_t retry_pause_ms;
  std::size_t mismatch_prefix;       // bytes of each address in the explicit-address error
  std::size_t warning_prefix;        // bytes of each address in the explicit-address warning
  std::size_t magic_min_length;
};
inline constexpr ContractExecutionLimits kContractExecution{3, 2000, 16, 12, 8};
static_assert(kContractExecution.retries == 3 && kContractExecution.magic_min_length == 8);

// What one contract transaction returns. Also known by the field names kv_writes,
// deployed_contracts, account_updates and fee.
struct ContractTxOutcome {
  std::vector<blockchain::KvUpdate> kv_updates;  // an empty value deletes
  std::vector<Contract> contract_deployments;
  std::vector<std::string> logs;
  std::optional<std::string> error;  // only: the execution fee could not be paid
  std::optional<blockchain::StakingOp> staking_op;
  std::map<std::string, account::AccountData> accounts;  // the sender's entry already less the fee
  std::uint64_t execution_fee = 0;
};
using ExecutionOutcome = ContractTxOutcome;

// Deploys or calls. `env` is the block's view (code, accounts and balances as the block holds
// them, key-value state, block hashes, the block's fuel) and must outlive the task; the call
// itself runs on the blocking pool. Errors are the texts of the transaction's failure.
runtime::Task<Result<ContractTxOutcome>> execute_contract_tx(transaction::Transaction tx,
                                                             std::shared_ptr<ContractStore> storage,
                                                             CallEnvironment& env, std::uint64_t slot);

// The longest prefix of at most n bytes that ends on a character boundary.
std::string_view byte_prefix(std::string_view text, std::size_t n);

}  // namespace velta::contract
