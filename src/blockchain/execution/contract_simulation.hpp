#pragma once
// A contract deployment or call run for simulation only: it reads the committed state as the
// next block would and every write it makes stays in a throwaway execution context.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/execution/block_execution.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

struct ContractSimulation {
  std::vector<std::string> logs;
  std::uint64_t units_consumed = 0;  // the fuel burnt, in compute units, rounded up
};

// Reads accounts through `services.load_account`, code through `services.contracts` and the
// rest through `services.database`; holds the read lock of `services.chain` (a fresh empty
// chain state when none) for the whole run. Errors: "no contract store on this node", the
// execution's failure text, or the unpaid execution fee's text.
runtime::Task<Result<ContractSimulation>> simulate_contract_tx(transaction::Transaction tx, std::uint64_t slot,
                                                               std::shared_ptr<const BlockExecutionServices> services);

}  // namespace velta::blockchain
