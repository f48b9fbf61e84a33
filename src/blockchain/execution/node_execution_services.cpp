#include "blockchain/execution/node_execution_services.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "account/account_loader.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/recent_blockhash.hpp"
#include "contract/storage/contract_store.hpp"
#include "crypto/blake3.hpp"
#include "staking/stake_records.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "transaction/signature.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

BlockchainStatus validate_block_tx_recent_blockhash(const transaction::Transaction& tx, std::uint64_t slot,
                                                    const Blockchain* chain, const storage::Database& db) {
  RecentBlockhashContext context;
  context.current_slot = slot;
  if (chain != nullptr) {
    context.chain = [chain](std::string_view hash_hex) { return find_anchor_slot(hash_hex, chain->chain); };
  }
  context.database = [&db](std::string_view hash_hex) -> std::optional<std::uint64_t> {
    auto block = storage::get_block_by_hash(db, hash_hex);
    if (!block) return std::nullopt;
    return block->slot;
  };
  if (auto valid = validate_recent_blockhash(tx, context, true); !valid) return Err(std::move(valid).error());
  return {};
}

runtime::Task<Result<AccountDelta, BlockchainError>> load_account_for_execution(
    std::string address, std::shared_ptr<const storage::Database> db) {
  auto entry = co_await account::load_account_data_checked(std::move(address), std::move(db));
  if (!entry) co_return Err(std::move(entry).error());
  auto data = co_await (*entry)->read();
  co_return AccountDelta{data->balance, data->storage};
}

Result<Hash32, BlockchainError> staking_state_digest(const storage::Database& db) {
  std::vector<std::pair<Hash32, std::uint64_t>> totals;
  if (storage::ColumnFamily stakes = db.db().cf(storage::STAKE_CF); stakes != nullptr) {
    storage::Cursor cursor = db.db().cursor(stakes);
    for (cursor.seek(storage::STAKE_TOTAL_PREFIX); cursor.valid(); cursor.next()) {
      const std::string_view key = cursor.key_text();
      if (!key.starts_with(storage::STAKE_TOTAL_PREFIX)) break;
      const std::string_view validator = key.substr(storage::STAKE_TOTAL_PREFIX.size());
      auto public_key = util::base58_decode(validator);
      auto stake = staking::read_stake_amount(cursor.value());
      if (!public_key || public_key->size() != 32 || !stake) {
        VLOG_WARN(kChainLogTarget, "Ignoring malformed replicated validator total for {}", validator);
        continue;
      }
      if (*stake == 0) continue;
      Hash32 validator_key{};
      std::copy(public_key->begin(), public_key->end(), validator_key.begin());
      totals.emplace_back(validator_key, *stake);
    }
    if (auto status = cursor.status(); !status) {
      return Err(BlockchainError(BlockchainErrorKind::Database, "staking state digest: " + status.error()));
    }
  }
  std::sort(totals.begin(), totals.end());
  constexpr std::string_view kTag = "VELTA_STAKE_TABLE_V1";
  Bytes preimage(kTag.begin(), kTag.end());
  auto append = [&preimage](ByteView bytes) { preimage.insert(preimage.end(), bytes.begin(), bytes.end()); };
  append(storage::le8(totals.size()));
  for (const auto& [key, stake] : totals) {
    append(key);
    append(storage::le8(stake));
  }
  return crypto::blake3(preimage);
}

namespace {

using NodeEvmWrapperCheck = std::function<Status(const transaction::Transaction&)>;

struct NodeEvmWrapperSlot {
  std::mutex mutex;
  std::shared_ptr<const NodeEvmWrapperCheck> check;
};

NodeEvmWrapperSlot& node_evm_wrapper_slot() {
  static NodeEvmWrapperSlot slot;
  return slot;
}

std::shared_ptr<const NodeEvmWrapperCheck> node_evm_wrapper_check() {
  NodeEvmWrapperSlot& slot = node_evm_wrapper_slot();
  std::lock_guard lock(slot.mutex);
  return slot.check;
}

}  // namespace

void set_evm_wrapper_check(std::function<Status(const transaction::Transaction&)> check) {
  NodeEvmWrapperSlot& slot = node_evm_wrapper_slot();
  std::lock_guard lock(slot.mutex);
  slot.check = std::make_shared<const NodeEvmWrapperCheck>(std::move(check));
}

BlockExecutionServices node_block_execution_services(std::shared_ptr<const storage::Database> database,
                                                     std::shared_ptr<ChainLock> chain) {
  BlockExecutionServices services;
  services.database = database;
  services.chain = std::move(chain);
  services.load_account = [database](std::string address) {
    return load_account_for_execution(std::move(address), database);
  };
  services.validate_recent_blockhash = [database](const transaction::Transaction& tx, std::uint64_t slot,
                                                  const Blockchain* chain_state) {
    return validate_block_tx_recent_blockhash(tx, slot, chain_state, *database);
  };
  // Either signing form verifies; the order of the attempts changes no verdict. An EVM wrapper
  // is signed by its raw EVM transaction.
  services.verify_transaction = [](const transaction::Transaction& tx, std::uint64_t) -> BlockchainStatus {
    if (tx.transaction_type == transaction::TransactionType::EvmTransfer ||
        tx.transaction_type == transaction::TransactionType::EvmContract) {
      const auto check = node_evm_wrapper_check();
      Status verified = check && *check ? (*check)(tx) : Status(Err(std::string("EVM wrapper check is not available")));
      if (!verified) return Err(BlockchainError(BlockchainErrorKind::InvalidSignature, verified.error()));
      return {};
    }
    if (auto verified = transaction::verify_native_signature(tx, false); !verified) {
      return Err(BlockchainError(BlockchainErrorKind::InvalidSignature, verified.error()));
    }
    return {};
  };
  services.activated_leader_for_slot = [](std::uint64_t) -> std::optional<std::string> { return std::nullopt; };
  services.staking_state_digest = [](const storage::Database& db) { return staking_state_digest(db); };
  services.dedup_cache = &ANCESTOR_TX_CACHE();
  if (database) services.contracts = contract::open_contract_storage(database->db_handle());
  return services;
}

namespace {

runtime::Task<Result<BlockApplyResult, BlockchainError>> startup_replay_execute(
    std::shared_ptr<const BlockExecutionServices> services, const Block* previous, const Block& block) {
  BlockExecutionOptions options;
  options.parent = previous;
  options.check_db_replay = false;
  options.pre_verified = true;
  co_return co_await apply_block_for_sync(block, options, false, *services);
}

}  // namespace

ReplayBlockExecutor startup_replay_block_executor(std::shared_ptr<const storage::Database> database,
                                                  std::shared_ptr<ChainLock> chain) {
  auto services = std::make_shared<const BlockExecutionServices>(
      node_block_execution_services(std::move(database), std::move(chain)));
  return [services](const Block* previous, const Block& block) {
    return startup_replay_execute(services, previous, block);
  };
}

}  // namespace velta::blockchain
