#include "blockchain/execution/contract_apply.hpp"

#include <set>

#include "blockchain/execution/block_helpers.hpp"
#include "contract/storage/contract_store.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"

namespace velta::blockchain {

Result<Bytes> BlockContractEnvironment::read_code(const std::string& address) {
  return contract::read_contract_code_now(*db_, address);
}

Result<AccountDelta> BlockContractEnvironment::working_account(const std::string& address) {
  if (auto it = overlay_.find(address); it != overlay_.end()) return it->second;
  if (auto it = ctx_.accounts.find(address); it != ctx_.accounts.end()) return it->second;
  if (auto it = read_before_.find(address); it != read_before_.end()) return it->second;
  AccountDelta loaded{};
  if (ctx_.load_account) {
    auto got = ctx_.load_account(address);
    if (!got) return Err(got.error().to_string());
    loaded = std::move(*got);
  }
  read_before_.emplace(address, loaded);
  return loaded;
}

Result<account::AccountRaw> BlockContractEnvironment::read_account(const std::string& address, std::uint64_t) {
  auto account = working_account(address);
  if (!account) return Err(std::move(account).error());
  return account::AccountRaw{account->balance, address, account->storage};
}

std::optional<u128> BlockContractEnvironment::balance(const std::string& address) {
  auto account = working_account(address);
  if (!account) return std::nullopt;
  return account->balance;
}

std::optional<Bytes> BlockContractEnvironment::kv_value(const std::string& storage_key) {
  const ByteView key(reinterpret_cast<const std::uint8_t*>(storage_key.data()), storage_key.size());
  for (auto it = ctx_.kv_updates.rbegin(); it != ctx_.kv_updates.rend(); ++it) {
    if (!std::equal(it->key.begin(), it->key.end(), key.begin(), key.end())) continue;
    if (it->value.empty()) return std::nullopt;
    return it->value;
  }
  storage::ColumnFamily cf = db_->cf(storage::CONTRACT_KV_CF);
  if (cf == nullptr) return std::nullopt;
  auto value = db_->get(cf, storage_key);
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

std::vector<std::string> BlockContractEnvironment::kv_keys(const std::string& prefix, std::size_t visit_limit) {
  std::set<std::string> keys;
  if (storage::ColumnFamily cf = db_->cf(storage::CONTRACT_KV_CF); cf != nullptr) {
    storage::Cursor cursor = db_->cursor(cf);
    std::size_t visited = 0;
    for (cursor.seek(prefix); cursor.valid() && visited < visit_limit; cursor.next(), ++visited) {
      const std::string_view key = cursor.key_text();
      if (!key.starts_with(prefix)) break;
      keys.emplace(key);
    }
  }
  for (const KvUpdate& update : ctx_.kv_updates) {
    std::string key(update.key.begin(), update.key.end());
    if (!key.starts_with(prefix)) continue;
    if (update.value.empty()) {
      keys.erase(key);
    } else {
      keys.insert(std::move(key));
    }
  }
  return {keys.begin(), keys.end()};
}

std::optional<std::string> BlockContractEnvironment::block_hash(std::uint64_t slot) {
  if (!block_hashes_) return std::nullopt;
  auto it = block_hashes_->find(slot);
  if (it == block_hashes_->end()) return std::nullopt;
  return it->second;
}

void merge_contract_outcome(ExecutionContext& ctx, const BlockContractEnvironment& env,
                            const contract::ContractTxOutcome& outcome, const transaction::Transaction& tx,
                            std::uint64_t slot) {
  for (const auto& [address, change] : outcome.accounts) {
    publish_account_update(address, tx.to, change.balance, slot);
    if (!ctx.prior_accounts.contains(address)) {
      auto before = env.read_before().find(address);
      if (before != env.read_before().end()) ctx.prior_accounts.emplace(address, before->second);
    }
    ctx.accounts.insert_or_assign(address, change);
  }
  ctx.kv_updates.insert(ctx.kv_updates.end(), outcome.kv_updates.begin(), outcome.kv_updates.end());
  ctx.contract_deployments.insert(ctx.contract_deployments.end(), outcome.contract_deployments.begin(),
                                  outcome.contract_deployments.end());
  ctx.burned_fees = saturating_add(ctx.burned_fees, static_cast<u128>(outcome.execution_fee));
}

std::shared_ptr<const std::map<std::uint64_t, std::string>> block_exec_window_hashes(const Blockchain& chain) {
  auto hashes = std::make_shared<std::map<std::uint64_t, std::string>>();
  for (const auto& [slot, position] : chain.slot_positions) {
    if (position < chain.chain.size()) hashes->emplace(slot, chain.chain[position].hash);
  }
  return hashes;
}

}  // namespace velta::blockchain
