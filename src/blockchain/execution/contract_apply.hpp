#pragma once
// Contract transactions inside a block: the view their calls read (the block's working
// accounts and key-value writes over storage, the chain's block hashes as the block found
// them, the block's shared fuel) and the merge of an outcome into the execution context.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/execution/execution_context.hpp"
#include "blockchain/state/chain_state.hpp"
#include "contract/runtime/call_contract.hpp"

namespace velta::storage {
class Store;
}

namespace velta::blockchain {

class BlockContractEnvironment final : public contract::CallEnvironment {
 public:
  BlockContractEnvironment(ExecutionContext& ctx, std::shared_ptr<storage::Store> db,
                           std::shared_ptr<const std::map<std::uint64_t, std::string>> block_hashes)
      : ctx_(ctx), db_(std::move(db)), block_hashes_(std::move(block_hashes)) {}

  Result<Bytes> read_code(const std::string& address) override;
  // Balance and data as the block holds them; the key text stands in the record's key field.
  Result<account::AccountRaw> read_account(const std::string& address, std::uint64_t slot) override;
  std::optional<u128> balance(const std::string& address) override;
  std::optional<Bytes> kv_value(const std::string& storage_key) override;
  std::vector<std::string> kv_keys(const std::string& prefix, std::size_t visit_limit) override;
  std::optional<std::string> block_hash(std::uint64_t slot) override;
  std::uint64_t fuel_available() override { return ctx_.contract_fuel_left; }
  void fuel_used(std::uint64_t fuel) override { ctx_.contract_fuel_left -= std::min(fuel, ctx_.contract_fuel_left); }

  // The stored state of an address the block had not touched when a call read it.
  const AccountDeltaMap& read_before() const { return read_before_; }
  // Calls see `account` in place of the block's entry for `address`.
  void overlay_account(const std::string& address, AccountDelta account) {
    overlay_.insert_or_assign(address, std::move(account));
  }

 private:
  Result<AccountDelta> working_account(const std::string& address);

  ExecutionContext& ctx_;
  std::shared_ptr<storage::Store> db_;
  std::shared_ptr<const std::map<std::uint64_t, std::string>> block_hashes_;
  AccountDeltaMap read_before_;
  AccountDeltaMap overlay_;
};

// Applies a contract transaction's outcome: every account change replaces the cached entry
// (published), the key-value writes and deployments join the block's lists, and the execution
// fee the sender paid counts as burned.
void merge_contract_outcome(ExecutionContext& ctx, const BlockContractEnvironment& env,
                            const contract::ContractTxOutcome& outcome, const transaction::Transaction& tx,
                            std::uint64_t slot);

// The hash of every block the chain window holds, by slot.
std::shared_ptr<const std::map<std::uint64_t, std::string>> block_exec_window_hashes(const Blockchain& chain);

}  // namespace velta::blockchain
