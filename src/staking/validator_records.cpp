#include "staking/validator_records.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "runtime/blocking_pool.hpp"
#include "runtime/sync.hpp"
#include "staking/stake_records.hpp"
#include "staking/validator_info.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::staking {
namespace {

constexpr std::string_view kActivationQueuePrefix = "q_act:";

std::uint64_t validator_records_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The validator's key, its text and both families, looked up before anything is read.
struct ValidatorRecordsView {
  storage::Store& db;
  std::string text;
  PublicKey key{};
  storage::ColumnFamily validators = nullptr;
  storage::ColumnFamily stakes = nullptr;

  std::string total_key() const { return "val_total:" + text; }
  std::string self_delegation_key() const { return "deleg:" + text + ":" + text; }
};

Result<ValidatorRecordsView> open_validator_records(storage::Store& db, std::string_view validator) {
  auto key = vornic::parse_validator_pubkey(validator);
  if (!key) return Err(std::move(key).error());
  ValidatorRecordsView v{db, std::string(validator), *key};
  v.validators = db.cf(storage::VALIDATORS_CF);
  if (v.validators == nullptr) return Err(fmt::format("{} missing", storage::VALIDATORS_CF));
  v.stakes = db.cf(storage::STAKE_CF);
  if (v.stakes == nullptr) return Err(fmt::format("{} missing", storage::STAKE_CF));
  return v;
}

// The total; absent when not stored. A value of other than 8 bytes is an error.
Result<std::optional<std::uint64_t>> read_validator_total(const ValidatorRecordsView& v) {
  const std::string key = v.total_key();
  auto value = v.db.get(v.stakes, key);
  if (!value) return Err(std::move(value).error());
  if (!*value) return std::optional<std::uint64_t>{};
  auto amount = read_stake_amount(**value);
  if (!amount) return Err(fmt::format("corrupt u64 value at key {}: len={}", key, (*value)->size()));
  return std::optional<std::uint64_t>{*amount};
}

// The stored info: nothing when absent; the decoder's text when it does not decode.
Result<std::optional<Result<ValidatorInfo>>> read_validator_info(const ValidatorRecordsView& v) {
  auto value = v.db.get(v.validators, v.key);
  if (!value) return Err(std::move(value).error());
  if (!*value) return std::optional<Result<ValidatorInfo>>{};
  auto info = decode_validator_record(**value);
  if (!info) return std::optional<Result<ValidatorInfo>>{Err(std::move(info).error().message)};
  return std::optional<Result<ValidatorInfo>>{std::move(*info)};
}

Result<ValidatorInfo> expect_decodable(const ValidatorRecordsView& v, Result<ValidatorInfo> info) {
  if (!info) return Err(fmt::format("corrupt ValidatorInfo for {}: {}", v.text, info.error()));
  return info;
}

// The meta; a read error or an undecodable record counts as absent.
std::optional<ValidatorMeta> read_validator_meta(const ValidatorRecordsView& v) {
  auto value = v.db.get(v.stakes, validator_meta_key(v.text));
  if (!value || !*value) return std::nullopt;
  auto meta = codec::compact_decode<ValidatorMeta>(**value);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

template <class T>
Status put_encoded(storage::WriteBatch& batch, storage::ColumnFamily cf, storage::BytesRef key, const T& record) {
  auto bytes = codec::compact_encode(record);
  if (!bytes) return Err(std::move(bytes).error().message);
  batch.put(cf, key, *bytes);
  return {};
}

struct QueueEntry {
  std::string key;
  std::uint64_t amount = 0;
};

// The activation-queue entries of the self-delegation, in key order.
Result<std::vector<QueueEntry>> self_activation_queue(const ValidatorRecordsView& v) {
  const std::string suffix = ":" + v.text + ":" + v.text;
  std::vector<QueueEntry> entries;
  storage::Cursor cursor = v.db.cursor(v.stakes);
  for (cursor.seek(kActivationQueuePrefix); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!key.starts_with(kActivationQueuePrefix)) break;
    if (!util::is_valid_utf8(key) || !key.ends_with(suffix)) continue;
    if (auto amount = read_stake_amount(cursor.value())) entries.push_back({std::string(key), *amount});
  }
  if (auto st = cursor.status(); !st) return Err(std::move(st).error());
  return entries;
}

}  // namespace

std::string validator_meta_key(std::string_view validator) {
  return std::string(kValidatorMetaPrefix).append(validator);
}

Status persist_validator_registration_now(storage::Store& db, std::string_view validator, std::uint64_t stake,
                                          std::uint16_t commission_bps, std::uint64_t slot) {
  auto view = open_validator_records(db, validator);
  if (!view) return Err(std::move(view).error());
  const ValidatorRecordsView& v = *view;

  auto stored = read_validator_info(v);
  if (!stored) return Err(std::move(stored).error());
  ValidatorInfo info{v.key, 0, false, false, 0};
  if (*stored) {
    auto decoded = expect_decodable(v, std::move(**stored));
    if (!decoded) return Err(std::move(decoded).error());
    info = *decoded;
  }
  auto total = read_validator_total(v);
  if (!total) return Err(std::move(total).error());
  if (*total) info.stake = **total;

  const std::optional<ValidatorMeta> old = read_validator_meta(v);
  ValidatorMeta meta{v.key, old ? util::saturating_add(stake, old->stake) : stake, commission_bps,
                     epoch_of_slot(slot), true, {}};

  storage::WriteBatch batch;
  if (auto st = put_encoded(batch, v.validators, v.key, info); !st) return st;
  if (auto st = put_encoded(batch, v.stakes, validator_meta_key(v.text), meta); !st) return st;
  return write_batch(db, batch);
}

Result<std::uint64_t> apply_validator_exit_now(storage::Store& db, std::string_view validator) {
  if (vornic::is_genesis_validator(validator)) {
    return Err(fmt::format("genesis validator {} cannot exit via ValidatorExit", util::char_prefix(validator, 12)));
  }
  auto view = open_validator_records(db, validator);
  if (!view) return Err(std::move(view).error());
  const ValidatorRecordsView& v = *view;

  auto total = read_validator_total(v);
  if (!total) return Err(std::move(total).error());
  std::uint64_t removed = total->value_or(0);

  auto stored = read_validator_info(v);
  if (!stored) return Err(std::move(stored).error());
  std::optional<ValidatorInfo> info;
  if (*stored && **stored) {
    info = ***stored;
    removed = std::max(removed, info->stake);
  }
  std::optional<ValidatorMeta> meta = read_validator_meta(v);

  storage::WriteBatch batch;
  batch.put(v.stakes, v.total_key(), storage::le8(0));
  if (meta) {
    meta->active = false;
    if (auto st = put_encoded(batch, v.stakes, validator_meta_key(v.text), *meta); !st) return Err(st.error());
  }
  if (info) {
    info->stake = 0;
    info->is_online = false;
    if (auto st = put_encoded(batch, v.validators, v.key, *info); !st) return Err(st.error());
  }
  if (auto st = write_batch(db, batch); !st) return Err(std::move(st).error());
  return removed;
}

Status unregister_validator_now(storage::Store& db, std::string_view validator, std::uint64_t amount) {
  auto view = open_validator_records(db, validator);
  if (!view) return Err(std::move(view).error());
  const ValidatorRecordsView& v = *view;
  const bool genesis = vornic::is_genesis_validator(validator);
  storage::WriteBatch batch;

  // Meta.
  std::optional<ValidatorMeta> meta = read_validator_meta(v);
  const std::uint64_t meta_stake = meta ? validator_records_sub(meta->stake, amount) : 0;
  const std::string meta_key = validator_meta_key(v.text);
  if (meta_stake == 0) {
    batch.del(v.stakes, meta_key);
  } else {
    meta->stake = meta_stake;
    if (auto st = put_encoded(batch, v.stakes, meta_key, *meta); !st) return st;
  }

  // Self-delegation: the pending amount first, then the active one.
  const std::string deleg_key = v.self_delegation_key();
  auto deleg_value = db.get(v.stakes, deleg_key);
  if (!deleg_value) return Err(std::move(deleg_value).error());
  std::uint64_t removed_active = 0;
  bool delegation_stays = false;
  if (*deleg_value) {
    auto record = codec::compact_decode<DelegationRecord>(**deleg_value);
    if (!record) return Err(fmt::format("corrupt self-delegation for {}: {}", v.text, record.error().message));
    const std::uint64_t from_pending = std::min(record->pending_activation, amount);
    record->pending_activation -= from_pending;
    removed_active = std::min(record->active_amount, amount - from_pending);
    record->active_amount -= removed_active;
    delegation_stays = record->pending_activation != 0 || record->active_amount != 0 ||
                       record->pending_deactivation != 0 || record->withdrawable != 0;
    if (delegation_stays) batch.put(v.stakes, deleg_key, encode_delegation_record(*record));
  }
  if (!delegation_stays) batch.del(v.stakes, deleg_key);

  // Activation queue, in key order.
  auto queue = self_activation_queue(v);
  if (!queue) return Err(std::move(queue).error());
  std::uint64_t remaining = amount;
  for (const QueueEntry& entry : *queue) {
    if (remaining == 0) break;
    const std::uint64_t taken = std::min(entry.amount, remaining);
    if (remaining < entry.amount) {
      batch.put(v.stakes, entry.key, storage::le8(entry.amount - taken));
    } else {
      batch.del(v.stakes, entry.key);
    }
    remaining -= taken;
  }

  // Total.
  auto total = read_validator_total(v);
  if (!total) return Err(std::move(total).error());
  const std::uint64_t new_total = *total ? validator_records_sub(**total, removed_active) : 0;
  if (new_total != 0 || genesis) {
    batch.put(v.stakes, v.total_key(), storage::le8(new_total));
  } else {
    batch.del(v.stakes, v.total_key());
  }

  // Info.
  if (new_total == 0 && !genesis && meta_stake == 0 && !delegation_stays) {
    batch.del(v.validators, v.key);
  } else {
    auto stored = read_validator_info(v);
    if (!stored) return Err(std::move(stored).error());
    if (*stored) {
      auto info = expect_decodable(v, std::move(**stored));
      if (!info) return Err(std::move(info).error());
      info->stake = new_total;
      if (auto st = put_encoded(batch, v.validators, v.key, *info); !st) return st;
    }
  }
  return write_batch(db, batch);
}

runtime::Task<Status> persist_validator_registration(std::shared_ptr<storage::Store> db, std::string validator,
                                                     std::uint64_t stake, std::uint16_t commission_bps,
                                                     std::uint64_t slot) {
  // The permit goes with the job: a cancelled caller leaves the lock held until it ends.
  auto permit = std::make_shared<runtime::SemaphorePermit>(co_await staking_records_lock().acquire());
  auto job = [permit, db = std::move(db), validator = std::move(validator), stake, commission_bps, slot] {
    return persist_validator_registration_now(*db, validator, stake, commission_bps, slot);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<Result<std::uint64_t>> apply_validator_exit(std::shared_ptr<storage::Store> db, std::string validator) {
  auto permit = std::make_shared<runtime::SemaphorePermit>(co_await staking_records_lock().acquire());
  auto job = [permit, db = std::move(db), validator = std::move(validator)] {
    return apply_validator_exit_now(*db, validator);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<Status> unregister_validator(std::shared_ptr<storage::Store> db, std::string validator,
                                           std::uint64_t amount) {
  auto permit = std::make_shared<runtime::SemaphorePermit>(co_await staking_records_lock().acquire());
  auto job = [permit, db = std::move(db), validator = std::move(validator), amount] {
    return unregister_validator_now(*db, validator, amount);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace velta::staking
