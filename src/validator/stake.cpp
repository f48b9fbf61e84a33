#include "validator/stake.hpp"

#include <fmt/format.h>

#include "codec/ed25519_fields.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/blocking_pool.hpp"
#include "staking/stake_records.hpp"
#include "staking/validator_info.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"
#include "validator/log_target.hpp"
#include "vornic/validator_directory.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::validator {

namespace {

constexpr std::string_view kStakeTotalPrefix = "val_total:";

std::uint64_t stake_le_u64(ByteView bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

// The delegated amount of a stored delegation: the third leading field after two texts.
std::optional<std::uint64_t> stake_delegated_amount(ByteView value) {
  std::size_t at = 0;
  for (int text = 0; text < 2; ++text) {
    if (value.size() - at < 8) return std::nullopt;
    const std::uint64_t len = stake_le_u64(value, at);
    at += 8;
    if (len > value.size() - at) return std::nullopt;
    if (!util::is_valid_utf8(value.subspan(at, static_cast<std::size_t>(len)))) return std::nullopt;
    at += static_cast<std::size_t>(len);
  }
  if (value.size() - at < 16) return std::nullopt;
  return stake_le_u64(value, at);
}

// The 58-byte zero-stake record of a key.
Bytes stake_placeholder_record(const ValidatorKey& key) {
  Bytes out(58, 0);
  out[0] = 32;
  std::copy(key.begin(), key.end(), out.begin() + 8);
  return out;
}

std::optional<std::uint64_t> stake_in_list(const std::vector<ValidatorInfo>& list, const ValidatorKey& key) {
  for (const auto& v : list) {
    if (v.public_key == key) return v.stake;
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> validator_total_stake_now(const storage::Store& db, std::string_view id) {
  const std::string total_key = fmt::format("{}{}", kStakeTotalPrefix, id);
  if (auto cf = db.cf(storage::STAKE_CF)) {
    auto stored = db.get(cf, total_key);
    if (stored && *stored) {
      if (auto amount = staking::read_stake_amount(**stored)) return *amount;
    }
  }
  auto cf = db.cf(storage::STAKE_CF);
  if (cf == nullptr) return std::uint64_t{0};
  const std::string prefix = fmt::format("{}:", id);
  std::uint64_t sum = 0;
  auto cursor = db.cursor(cf);
  for (cursor.seek(prefix); cursor.valid(); cursor.next()) {
    if (!cursor.key_text().starts_with(prefix)) break;
    if (auto amount = stake_delegated_amount(cursor.value())) sum = util::saturating_add(sum, *amount);
  }
  if (auto status = cursor.status(); !status) return Err(status.error());
  return sum;
}

runtime::Task<Result<std::uint64_t>> validator_total_stake(std::shared_ptr<storage::Store> db, std::string id) {
  auto job = [db = std::move(db), id = std::move(id)] { return validator_total_stake_now(*db, id); };
  co_return co_await runtime::run_blocking(std::move(job));
}

std::uint64_t load_validator_stake_now(const storage::Store& db, std::string_view id) {
  auto total = validator_total_stake_now(db, id);
  if (total && *total != 0) return *total;
  return vornic::genesis_stake(id).value_or(0);
}

runtime::Task<std::uint64_t> load_validator_stake(std::shared_ptr<storage::Store> db, std::string id) {
  auto job = [db = std::move(db), id = std::move(id)] { return load_validator_stake_now(*db, id); };
  co_return co_await runtime::run_blocking(std::move(job));
}

namespace {
class StakeStoreRecords final : public ValidatorRecordAccess {
 public:
  StakeStoreRecords(storage::Store& db, storage::ColumnFamily cf) : db_(db), cf_(cf) {}
  Result<std::optional<Bytes>> get(const ValidatorKey& key) override { return db_.get(cf_, key); }
  Status put(const ValidatorKey& key, ByteView value) override { return db_.put(cf_, key, value); }

 private:
  storage::Store& db_;
  storage::ColumnFamily cf_;
};
}  // namespace

Status ensure_validator_registered_now(storage::Store& db, std::string_view id) {
  auto cf = db.cf(storage::VALIDATORS_CF);
  if (cf == nullptr) return ensure_validator_registered_in(nullptr, id);
  StakeStoreRecords records(db, cf);
  return ensure_validator_registered_in(&records, id);
}

Status ensure_validator_registered_in(ValidatorRecordAccess* records, std::string_view id) {
  auto decoded = util::base58_decode(id);
  if (!decoded) return Err(fmt::format("decode b58: {}", decoded.error()));
  if (decoded->size() != 32) return Err("invalid pubkey length");
  if (!crypto::ed25519_is_valid_point(*decoded)) return Err(fmt::format("pubkey bytes: {}", codec::kEd25519PointError));
  if (records == nullptr) return {};
  ValidatorKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  // A failed read is reported, not taken for an absent record: the write could replace a
  // stored record with the placeholder.
  auto existing = records->get(key);
  if (!existing) return Err(existing.error());
  if (*existing) return {};
  if (auto put = records->put(key, stake_placeholder_record(key)); !put) return Err(put.error());
  VLOG_INFO(kLogTarget, "Registered new validator placeholder {}", key_prefix(id, 8));
  return {};
}

runtime::Task<Status> ensure_validator_registered(std::shared_ptr<storage::Store> db, std::string id) {
  auto job = [db = std::move(db), id = std::move(id)] { return ensure_validator_registered_now(*db, id); };
  co_return co_await runtime::run_blocking(std::move(job));
}

Status guard_stake_override_now(storage::Store& db, std::string_view id, std::uint64_t requested) {
  const std::uint64_t current = load_validator_stake_now(db, id);
  const std::uint64_t cap = vornic::genesis_stake(id).value_or(0);
  const auto shown = key_prefix(id, 12);
  if (requested > current) {
    if (cap != 0 && requested > cap) {
      VLOG_WARN(kLogTarget,
                "[STAKE GUARD] Rejected local stake override for {}: requested {} exceeds genesis cap {} (current {}). "
                "Set DEV_ALLOW_STAKE_OVERRIDE=1 to bypass in dev mode.",
                shown, requested, cap, current);
      return Err(fmt::format("Stake override {} exceeds genesis cap {} for validator {}", requested, cap, shown));
    }
    if (cap == 0) {
      VLOG_WARN(kLogTarget,
                "[STAKE GUARD] Rejected stake increase for non-genesis validator {}: {} -> {}. Stake must come from "
                "on-chain transactions, not local override.",
                shown, current, requested);
      return Err(fmt::format("Non-genesis validator {} cannot increase stake locally ({} -> {})", shown, current,
                             requested));
    }
  }
  auto cf = db.cf(storage::STAKE_CF);
  if (cf == nullptr) return Err("STAKE_CF missing");
  Bytes value(8);
  for (std::size_t i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(requested >> (8 * i));
  return db.put(cf, fmt::format("{}{}", kStakeTotalPrefix, id), value);
}

runtime::Task<Status> guard_stake_override(std::shared_ptr<storage::Store> db, std::string id, std::uint64_t requested) {
  auto job = [db = std::move(db), id = std::move(id), requested] { return guard_stake_override_now(*db, id, requested); };
  co_return co_await runtime::run_blocking(std::move(job));
}

std::vector<std::string> list_registered_validator_ids_now(const storage::Store& db) {
  auto cf = db.cf(storage::VALIDATORS_CF);
  if (cf == nullptr) return {};
  std::vector<std::string> ids;
  auto cursor = db.cursor(cf);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    if (auto info = staking::decode_validator_record(cursor.value())) ids.push_back(util::base58_encode(info->public_key));
  }
  if (!cursor.status()) return {};
  return ids;
}

runtime::Task<std::vector<std::string>> list_registered_validator_ids(std::shared_ptr<storage::Store> db) {
  auto job = [db = std::move(db)] { return list_registered_validator_ids_now(*db); };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<std::uint64_t> lookup_validator_stake(const ValidatorSetManager* manager, SetLock* engine_set,
                                                    const ValidatorKey& key) {
  if (manager != nullptr) {
    if (auto frozen = co_await manager->epoch_snapshot->try_read_for(kEpochSnapshotReadTimeout)) {
      if (auto stake = stake_in_list((*frozen)->validators, key)) co_return stake_filter(*stake);
    }
  }
  if (auto snapshot = vornic::current_validator_snapshot(); snapshot && snapshot->validators) {
    if (auto stake = stake_in_list(*snapshot->validators, key)) co_return stake_filter(*stake);
  }
  if (engine_set != nullptr) {
    std::uint64_t filtered = 0;
    if (auto guard = co_await engine_set->try_read_for(kEngineSetReadTimeout)) {
      filtered = stake_filter(stake_in_list((*guard)->validators, key).value_or(0));
    }
    if (filtered != 0) co_return filtered;
  }
  const std::string text = util::base58_encode(key);
  if (auto genesis = vornic::genesis_stake(text)) {
    VLOG_WARN(kLogTarget, "[STAKE LOOKUP] Stake resolved to 0 for genesis validator {} — falling back to genesis_stake={}.",
              key_prefix(text, 8), *genesis);
    co_return stake_filter(*genesis);
  }
  co_return 0;
}

runtime::Task<std::uint64_t> lookup_validator_stake(SetLock* engine_set, const ValidatorKey& key) {
  auto manager = get_validator_set_manager();
  co_return co_await lookup_validator_stake(manager.get(), engine_set, key);
}

}  // namespace velta::validator
