#include "blockchain/execution/contract_simulation.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "blockchain/execution/contract_apply.hpp"
#include "contract/execution/contract_execution.hpp"
#include "contract/runtime/call_contract.hpp"

namespace velta::blockchain {

runtime::Task<Result<ContractSimulation>> simulate_contract_tx(transaction::Transaction tx, std::uint64_t slot,
                                                               std::shared_ptr<const BlockExecutionServices> services) {
  if (!services->contracts || !services->database) co_return Err(std::string("no contract store on this node"));
  std::shared_ptr<ChainLock> chain = services->chain ? services->chain : std::make_shared<ChainLock>();
  auto guard = co_await chain->read();
  ExecutionContext scratch;  // dropped with every write the run made
  if (services->load_account) {
    scratch.load_account = block_exec_blocking_loader(co_await boost::asio::this_coro::executor, services->load_account);
  }
  BlockContractEnvironment env(scratch, services->database->db_handle(), block_exec_window_hashes(*guard));
  const std::uint64_t fuel_before = scratch.contract_fuel_left;
  auto running = contract::execute_contract_tx(std::move(tx), services->contracts, env, slot);
  Result<contract::ContractTxOutcome> outcome = co_await std::move(running);
  if (!outcome) co_return Err(std::move(outcome).error());
  if (outcome->error) co_return Err(*outcome->error);
  const std::uint64_t burnt = fuel_before - scratch.contract_fuel_left;
  co_return ContractSimulation{std::move(outcome->logs),
                               burnt / contract::kFuelPerComputeUnit + (burnt % contract::kFuelPerComputeUnit != 0)};
}

}  // namespace velta::blockchain
