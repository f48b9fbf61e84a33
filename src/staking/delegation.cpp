#include "staking/delegation.hpp"

#include <fmt/core.h>

#include "runtime/blocking_pool.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/u128.hpp"

namespace velta::staking {
namespace {

// The queue value under `key` plus `amount`, saturating; `what` names the queue in errors.
Result<std::uint64_t> grown_queue_amount(storage::Store& db, storage::ColumnFamily cf, const std::string& key,
                                         std::uint64_t amount, std::string_view what) {
  auto value = db.get(cf, key);
  if (!value) return Err(std::move(value).error());
  std::uint64_t old = 0;
  if (value->has_value()) {
    auto parsed = read_stake_amount(**value);
    if (!parsed) return Err(fmt::format("corrupt {} queue amount: expected 8 bytes, got {}", what, (*value)->size()));
    old = *parsed;
  }
  return saturating_add(old, amount);
}

// The record and the grown queue value in one batch.
Status write_record_and_queue(storage::Store& db, storage::ColumnFamily cf, const std::string& key,
                              const DelegationRecord& record, const std::string& queue, std::uint64_t amount,
                              std::string_view what) {
  auto queued = grown_queue_amount(db, cf, queue, amount, what);
  if (!queued) return Err(std::move(queued).error());
  storage::WriteBatch batch;
  batch.put(cf, key, encode_delegation_record(record));
  batch.put(cf, queue, storage::le8(*queued));
  return write_batch(db, batch);
}

// The pair's stored record; when there is none, a new zero record (create_missing) or
// "delegation not found".
Result<DelegationRecord> stored_delegation(storage::Store& db, storage::ColumnFamily cf, const std::string& key,
                                           const PublicKey& delegator, const PublicKey& validator,
                                           std::string_view context, bool create_missing) {
  auto stored = db.get(cf, key);
  if (!stored) return Err(std::move(stored).error());
  if (!stored->has_value()) {
    if (!create_missing) return Err("delegation not found");
    return DelegationRecord{delegator, validator};
  }
  return load_delegation_record(**stored, delegator, validator, context);
}

}  // namespace

Status schedule_delegation_now(const StakingManager& manager, const PublicKey& delegator, const PublicKey& validator,
                               std::uint64_t amount, std::uint64_t slot) {
  if (amount == 0) return {};
  const std::uint64_t epoch = epoch_of_slot(slot);
  storage::Store& db = manager.db()->db();
  storage::ColumnFamily cf = db.cf(storage::STAKE_CF);
  if (!cf) return Err("STAKE_CF missing");
  const std::string key = delegation_key(delegator, validator);
  auto loaded = stored_delegation(db, cf, key, delegator, validator, "delegate", true);
  if (!loaded) return Err(std::move(loaded).error());
  DelegationRecord record = *loaded;
  record.pending_activation = saturating_add(record.pending_activation, amount);
  record.last_update_epoch = epoch;
  if (auto st = write_record_and_queue(db, cf, key, record, activation_queue_key(epoch + 1, delegator, validator),
                                       amount, "activation");
      !st) {
    return st;
  }
  VLOG_INFO(kStakingLogTarget, "\U0001F48E Scheduled delegation: {} -> {} amount={} activates_epoch={}",
            util::base58_encode(delegator), util::base58_encode(validator), amount, epoch + 1);
  return {};
}

Status begin_unstake_now(const StakingManager& manager, const PublicKey& delegator, const PublicKey& validator,
                         std::uint64_t requested, std::uint64_t slot) {
  if (requested == 0) return {};
  const std::uint64_t epoch = epoch_of_slot(slot);
  storage::Store& db = manager.db()->db();
  storage::ColumnFamily cf = db.cf(storage::STAKE_CF);
  if (!cf) return Err("STAKE_CF missing");
  const std::string key = delegation_key(delegator, validator);
  auto loaded = stored_delegation(db, cf, key, delegator, validator, "begin_unstake", false);
  if (!loaded) return Err(std::move(loaded).error());
  DelegationRecord record = *loaded;
  if (record.active_amount <= record.pending_deactivation) return Err("nothing to unstake");
  const std::uint64_t available = record.active_amount - record.pending_deactivation;
  std::uint64_t amount = std::min(available, requested);
  if (delegator == validator) {
    if (auto floor = manager.genesis_stake(validator); floor && available - amount < *floor) {
      if (available <= *floor) {
        return Err(fmt::format(
            "Cannot unstake below genesis foundational stake ({} tessel). Current active={}, pending_deact={}, "
            "genesis_floor={}",
            *floor, record.active_amount, record.pending_deactivation, *floor));
      }
      const std::uint64_t clamped = available - *floor;
      VLOG_WARN(kStakingLogTarget, "\U0001F6E1\uFE0F [GENESIS] Clamped unstake from {} to {} (floor={})", amount, clamped,
                *floor);
      amount = clamped;
    }
  }
  record.pending_deactivation = saturating_add(record.pending_deactivation, amount);
  record.last_update_epoch = epoch;
  if (auto st = write_record_and_queue(db, cf, key, record, deactivation_queue_key(epoch + 1, delegator, validator),
                                       amount, "deactivation");
      !st) {
    return st;
  }
  VLOG_INFO(kStakingLogTarget, "\U0001F9CA Scheduled unstake: {} -> {} amount={} releases_epoch={}",
            util::base58_encode(delegator), util::base58_encode(validator), amount, epoch + 1);
  return {};
}

runtime::Task<Status> schedule_delegation(const StakingManager& manager, PublicKey delegator, PublicKey validator,
                                          std::uint64_t amount, std::uint64_t slot) {
  if (amount == 0) co_return Status{};
  // The permit goes with the job: a cancelled caller leaves the lock held until it ends.
  auto permit = std::make_shared<runtime::SemaphorePermit>(co_await staking_records_lock().acquire());
  auto job = [manager, permit, delegator, validator, amount, slot] {
    return schedule_delegation_now(manager, delegator, validator, amount, slot);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<Status> begin_unstake(const StakingManager& manager, PublicKey delegator, PublicKey validator,
                                    std::uint64_t amount, std::uint64_t slot) {
  if (amount == 0) co_return Status{};
  // The permit goes with the job: a cancelled caller leaves the lock held until it ends.
  auto permit = std::make_shared<runtime::SemaphorePermit>(co_await staking_records_lock().acquire());
  auto job = [manager, permit, delegator, validator, amount, slot] {
    return begin_unstake_now(manager, delegator, validator, amount, slot);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace velta::staking
