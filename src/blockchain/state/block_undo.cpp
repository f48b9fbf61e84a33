#include "blockchain/state/block_undo.hpp"

#include <atomic>

#include <fmt/format.h>

#include "account/account_caches.hpp"
#include "account/account_loader.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/state/state_flags.hpp"
#include "codec/compact.hpp"
#include "crypto/ed25519.hpp"
#include "staking/delegation.hpp"
#include "staking/validator_records.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

std::atomic<std::shared_ptr<UndoStakingManager>> undo_staking_cell;

// Marks the state untrusted and asks for the resync: the revert could not put it back.
void undo_incomplete(std::string_view block_hash, std::string_view what) {
  std::string reason = fmt::format("rollback could not restore the state before block {}: {}", short_hash(block_hash), what);
  mark_account_state_untrusted(reason);
  divergence_escape_hatch(reason);
}

std::optional<StakingKey> undo_staking_key(std::string_view text) {
  auto bytes = util::base58_decode(text);
  if (!bytes || bytes->size() != 32 || !crypto::ed25519_is_valid_point(*bytes)) return std::nullopt;
  StakingKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void evict_block_accounts(const Block& block) {
  VLOG_WARN(kChainLogTarget, "[ROLLBACK] No UndoBlock for block {}; evicting its touched accounts from ACCOUNTS",
            short_hash(block.hash));
  auto& accounts = account::ACCOUNTS();
  if (!block.leader_pubkey.empty()) {
    accounts.remove(block.leader_pubkey);
    VLOG_INFO(kChainLogTarget, "[ROLLBACK] Evicted leader {} from ACCOUNTS", short_hash(block.leader_pubkey));
  }
  for (const auto& tx : block.transactions) {
    accounts.remove(tx.from);
    accounts.remove(tx.to);
  }
}

// Puts or deletes `key` in `cf` as the optional prior value says.
template <class Value>
void restore_or_delete(storage::WriteBatch& batch, storage::ColumnFamily cf, const std::string& key,
                       const std::optional<Value>& prior) {
  if (prior) {
    batch.put(cf, key, *prior);
  } else {
    batch.del(cf, key);
  }
}

void stage_evm_restore(storage::WriteBatch& batch, const storage::Store& db, const UndoBlock& undo, const Block& block) {
  if (undo.nonce_preimages.empty() && undo.code_hash_preimages.empty() && undo.storage_preimages.empty()) return;
  if (auto accounts = db.cf(storage::ACCOUNTS_CF)) {
    for (const auto& p : undo.account_preimages) restore_or_delete(batch, accounts, p.key, p.record);
  }
  if (auto meta = db.cf(storage::EVM_META_CF)) {
    for (const auto& p : undo.account_preimages) restore_or_delete(batch, meta, "rem:" + p.key, p.rem);
  }
  if (auto nonces = db.cf(storage::EVM_NONCES_CF)) {
    for (const auto& p : undo.nonce_preimages) restore_or_delete(batch, nonces, p.key, p.nonce);
  }
  if (auto meta = db.cf(storage::EVM_META_CF)) {
    for (const auto& p : undo.code_hash_preimages) restore_or_delete(batch, meta, "ch:" + p.key, p.code_hash);
  }
  if (auto storage_cf = db.cf(storage::EVM_STORAGE_CF)) {
    for (const auto& p : undo.storage_preimages) {
      Bytes key(p.address.begin(), p.address.end());
      key.insert(key.end(), p.slot.begin(), p.slot.end());
      batch.put(storage_cf, key, p.value);
    }
  }
  if (auto logs = db.cf(storage::EVM_LOGS_CF)) {
    Bytes block_key{'b', ':'};
    auto index = storage::be8(block.index);
    block_key.insert(block_key.end(), index.begin(), index.end());
    batch.del(logs, block_key);
    for (const auto& tx : block.transactions) {
      if (tx.transaction_type != transaction::TransactionType::EvmContract) continue;
      batch.del(logs, "t:" + (tx.signature.empty() ? transaction::transaction_id(tx) : tx.signature));
    }
  }
}

// Replays the block's staking ops; false when one that ran failed.
runtime::Task<bool> revert_stake_ops(const UndoBlock& undo, const Block& block) {
  auto manager = undo_staking_manager();
  if (!manager) co_return true;
  bool all_ok = true;
  for (const UndoOp& op : undo.stake_ops) {
    Status status;
    if (const auto* u = std::get_if<undo::Undelegated>(&op)) {
      auto delegator = undo_staking_key(u->delegator);
      auto validator = undo_staking_key(u->validator);
      if (!delegator || !validator) continue;
      status = co_await manager->schedule_delegation(*delegator, *validator, u->amount, block.slot);
    } else if (const auto* d = std::get_if<undo::Delegated>(&op)) {
      auto delegator = undo_staking_key(d->delegator);
      auto validator = undo_staking_key(d->validator);
      if (!delegator || !validator) continue;
      status = co_await manager->begin_unstake(*delegator, *validator, d->amount, block.slot);
    } else if (const auto* r = std::get_if<undo::RegistrationRemoved>(&op)) {
      auto validator = undo_staking_key(r->validator);
      if (!validator) continue;
      VLOG_INFO(kChainLogTarget, "[UNDO] Re-registering validator {} stake={} commission={}bps", short_hash(r->validator),
                r->stake, r->commission_bps);
      if (r->stake != 0) status = co_await manager->schedule_delegation(*validator, *validator, r->stake, block.slot);
    } else if (const auto* g = std::get_if<undo::Registered>(&op)) {
      VLOG_INFO(kChainLogTarget, "[UNDO] Removing validator registration {} stake={}", short_hash(g->validator), g->stake);
      status = co_await manager->remove_validator_registration(g->validator, g->stake);
      if (!status) {
        VLOG_WARN(kChainLogTarget, "[UNDO] Failed to remove validator registration {}: {}", short_hash(g->validator),
                  status.error());
      }
    } else if (const auto* e = std::get_if<undo::ValidatorExited>(&op)) {
      VLOG_INFO(kChainLogTarget, "[UNDO] ValidatorExit for {}", short_hash(e->validator));
    } else if (const auto* w = std::get_if<undo::Withdrawn>(&op)) {
      VLOG_INFO(kChainLogTarget, "[UNDO] Withdraw for {} <- {}", short_hash(w->delegator), short_hash(w->validator));
    }
    if (!status) all_ok = false;
  }
  co_return all_ok;
}

}  // namespace

runtime::Task<Status> StakingManagerUndo::schedule_delegation(StakingKey delegator, StakingKey validator,
                                                              std::uint64_t amount, std::uint64_t slot) {
  co_return co_await staking::schedule_delegation(*manager_, delegator, validator, amount, slot);
}

runtime::Task<Status> StakingManagerUndo::begin_unstake(StakingKey delegator, StakingKey validator, std::uint64_t amount,
                                                        std::uint64_t slot) {
  co_return co_await staking::begin_unstake(*manager_, delegator, validator, amount, slot);
}

runtime::Task<Status> StakingManagerUndo::remove_validator_registration(std::string validator, std::uint64_t stake) {
  const std::shared_ptr<storage::Database>& db = manager_->db();
  if (!db) co_return Err(std::string("staking manager has no database"));
  std::shared_ptr<storage::Store> store(db, &db->db());
  co_return co_await staking::unregister_validator(std::move(store), std::move(validator), stake);
}

std::shared_ptr<UndoStakingManager> undo_staking_manager() { return undo_staking_cell.load(); }
void set_undo_staking_manager(std::shared_ptr<UndoStakingManager> manager) { undo_staking_cell.store(std::move(manager)); }

Result<Bytes> encode_undo_block(const UndoBlock& undo) {
  auto bytes = codec::compact_encode(undo);
  if (!bytes) return Err(bytes.error().message);
  return std::move(*bytes);
}

Result<UndoBlock> decode_undo_block(ByteView bytes) {
  auto undo = codec::compact_decode<UndoBlock>(bytes);
  if (!undo) return Err(undo.error().message);
  return std::move(*undo);
}

runtime::Task<void> revert_block_state(const ChainWriteGuard& chain, std::shared_ptr<const storage::Database> database,
                                       const Block& block) {
  const storage::Store& db = database->db();
  storage::ColumnFamily undo_log = db.cf(storage::UNDO_LOG_CF);
  storage::ColumnFamily accounts = db.cf(storage::ACCOUNTS_CF);
  storage::ColumnFamily confirmed = db.cf(storage::CONFIRMED_TX_CF);
  if (undo_log == nullptr || accounts == nullptr || confirmed == nullptr) {
    evict_block_accounts(block);
    undo_incomplete(block.hash, "a column family is missing");
    co_return;
  }

  storage::WriteBatch batch;
  for (const auto& tx : block.transactions) batch.del(confirmed, transaction::transaction_id(tx));

  std::optional<UndoBlock> undo;
  if (auto stored = db.get(undo_log, block.hash); stored && *stored) {
    if (auto decoded = decode_undo_block(**stored)) undo = std::move(*decoded);
  }
  if (undo) {
    for (const auto& [key, data] : undo->prior_accounts) {
      if (auto bytes = codec::compact_encode(data)) batch.put(accounts, key, *bytes);
    }
    stage_evm_restore(batch, db, *undo, block);
  }
  if (auto written = database->db().write(batch); !written) {
    VLOG_ERROR(kChainLogTarget, "Failed to write rollback batch: {}", written.error());
    undo_incomplete(block.hash, "the rollback batch was not written");
  }
  if (!undo) {
    evict_block_accounts(block);
    undo_incomplete(block.hash, "no readable undo record");
    co_return;
  }

  for (const auto& [key, data] : undo->prior_accounts) {
    co_await account::store_account_value(key, data);
    account::DIRTY_ACCOUNTS().mark(key);
    chain->balances[key] = data.balance;
  }
  if (!co_await revert_stake_ops(*undo, block)) undo_incomplete(block.hash, "a staking revert failed");
}

}  // namespace velta::blockchain
