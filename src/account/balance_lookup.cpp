#include "account/balance_lookup.hpp"

#include <optional>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "account/account_entry.hpp"
#include "account/account_names.hpp"
#include "account/slot_account_files.hpp"
#include "quellon/program_account.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/ledger.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::account {
namespace {

constexpr std::string_view kStakeKeyPrefix = "stake_";

runtime::Task<void> cache_balance(const std::string& key, u128 balance) {
  auto cache = co_await ACCOUNT_BALANCE_CACHE().write();
  cache->put(key, balance);
}

// Step 4: the ledger's account index and the account file it points at.
runtime::Task<std::optional<u128>> balance_from_ledger_index(const std::string& key) {
  const auto* published = storage::ULTRA_LEDGER.get();
  if (!published) co_return std::nullopt;
  std::shared_ptr<storage::BoundedAccountIndex> index = (*published)->account_index;
  std::optional<storage::AccountLocation> location = index->cached_location(key);
  if (location) {
    index->location_hits.fetch_add(1);
  } else {
    auto entry = index->entries.get(key);
    if (!entry || !entry->alive) co_return std::nullopt;
    index->location_fallbacks.fetch_add(1);
    auto read_offsets = [index, key, slot = entry->slot]() -> std::optional<storage::AccountLocation> {
      storage::ColumnFamily cf = index->db->cf(storage::APPENDVEC_OFFSETS_CF);
      if (!cf) return std::nullopt;
      auto record = index->db->get(cf, fmt::format("slot_{}_{}", slot, key));
      if (!record || !record->has_value() || (*record)->size() < 16) return std::nullopt;
      const Bytes& r = **record;
      storage::AccountLocation loc;
      loc.slot = slot;
      for (int i = 7; i >= 0; --i) loc.offset = (loc.offset << 8) | r[static_cast<std::size_t>(i)];
      for (int i = 11; i >= 8; --i) loc.length = (loc.length << 8) | r[static_cast<std::size_t>(i)];
      return loc;
    };
    location = co_await runtime::run_blocking(std::move(read_offsets));
    if (!location) co_return std::nullopt;
    index->remember_location(key, *location);
  }
  auto file = co_await find_slot_appendvec(location->slot);
  if (!file || !*file) co_return std::nullopt;
  auto copy = (*file)->read_at(location->offset, location->length);
  if (!copy || copy->size() <= kEntryDigestLen) co_return std::nullopt;
  auto raw = codec::compact_decode<AccountRaw>(ByteView(*copy).first(copy->size() - kEntryDigestLen));
  if (!raw) co_return std::nullopt;
  co_await cache_balance(key, raw->balance);
  co_return raw->balance;
}

// Step 5: the accounts family.
struct AccountsFamilyRead {
  std::optional<AccountData> record;
  std::optional<std::string> error;
};

AccountsFamilyRead read_accounts_cf(const storage::Database& db, const std::string& key) {
  storage::Store& store = db.db();
  storage::ColumnFamily cf = store.cf(storage::ACCOUNTS_CF);
  if (!cf) {
    return {std::nullopt,
            fmt::format("Column family '{}' not found when querying for key '{}'", storage::ACCOUNTS_CF, key)};
  }
  std::vector<unsigned> bytes(key.begin(), key.end());
  for (auto& b : bytes) b &= 0xFF;
  VLOG_INFO(kAccountLogTarget, "\U0001F50D [DEBUG] Looking up key '{}' (bytes: [{}]) in ACCOUNTS_CF", key,
            fmt::join(bytes, ", "));
  auto value = store.get(cf, key);
  if (!value) {
    return {std::nullopt,
            fmt::format("RocksDB error getting account data for '{}' from ACCOUNTS_CF: {}", key, value.error())};
  }
  if (!value->has_value()) {
    VLOG_WARN(kAccountLogTarget, "\u274C [DEBUG] Key '{}' NOT FOUND in ACCOUNTS_CF", key);
    return {};
  }
  VLOG_INFO(kAccountLogTarget, "\u2705 [DEBUG] Found {} bytes in ACCOUNTS_CF for key '{}'", (*value)->size(), key);
  auto decoded = decode_account_data_value(key, **value);
  if (!decoded) return {std::nullopt, std::move(decoded).error()};
  return {std::move(*decoded), std::nullopt};
}

// Steps 6 and 7: the stake and vote record families; the amount and the line to log.
std::optional<std::pair<std::uint64_t, std::string>> read_program_account_balance(const storage::Database& db,
                                                                                  const std::string& key) {
  storage::Store& store = db.db();
  auto read = [&](storage::ColumnFamily cf, const std::string& k) -> std::optional<Bytes> {
    auto v = store.get(cf, k);
    if (!v || !v->has_value()) return std::nullopt;
    return std::move(**v);
  };
  auto amount = [](const std::optional<Bytes>& value) -> std::optional<std::uint64_t> {
    if (!value) return std::nullopt;
    auto record = codec::compact_decode<quellon::ProgramAccount>(*value);
    if (!record) return std::nullopt;
    return record->balance;
  };
  std::optional<Bytes> stake;
  if (storage::ColumnFamily cf = store.cf(storage::STAKE_ACCOUNTS_CF)) {
    stake = read(cf, key);
    if (!stake && !key.starts_with(kStakeKeyPrefix)) {
      const std::string prefixed = std::string(kStakeKeyPrefix) + key;
      stake = read(cf, prefixed);
      if (stake) VLOG_INFO(kAccountLogTarget, "\U0001F504 [STAKE_CF RECOVERY] Found balance using prefix: {}", prefixed);
    }
  } else if (storage::ColumnFamily stakes = store.cf(storage::STAKE_CF)) {
    stake = read(stakes, key);
  }
  if (auto a = amount(stake)) {
    return std::pair{*a, fmt::format("\U0001F4B0 [STAKE_CF HIT] Balance for {} is {}", key, *a)};
  }
  if (storage::ColumnFamily cf = store.cf(storage::VOTE_ACCOUNTS_CF)) {
    if (auto a = amount(read(cf, key))) {
      return std::pair{*a, fmt::format("\U0001F5F3\uFE0F [VOTE_ACCOUNTS_CF HIT] Balance for {} is {}", key, *a)};
    }
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<FileResult<u128>> get_account_balance(std::string key, std::uint64_t slot, DatabaseHandle db) {
  VLOG_INFO(kAccountLogTarget, "Fetching account balance for key: {} in slot: {}", key, slot);

  // Step 1: an account name becomes its public key.
  std::string lookup = key;
  const bool from_name = is_account_name(key);
  if (from_name) {
    auto names = co_await runtime::run_blocking([] { return load_account_keypairs(); });
    if (!names) co_return Err(std::move(names).error());
    auto it = names->find(key);
    if (it == names->end()) {
      co_return Err(AccountFileError{fmt::format("No public key mapped for name: {}", key), {}});
    }
    lookup = it->second;
  }

  // Step 2: the balance cache.
  {
    auto cache = co_await ACCOUNT_BALANCE_CACHE().write();
    if (const u128* hit = cache->get(lookup)) {
      VLOG_INFO(kAccountLogTarget, "Cache hit for pubkey: {}, balance: {}", lookup, u128_to_string(*hit));
      co_return *hit;
    }
  }

  // Step 3: the in-memory accounts; the value is copied and the entry released first.
  if (AccountEntry entry = ACCOUNTS().get(lookup)) {
    u128 balance = 0;
    {
      auto value = co_await entry->read();
      balance = value->balance;
    }
    entry.reset();
    VLOG_INFO(kAccountLogTarget, "\u2705 [ACCOUNTS_DashMap HIT] Balance for {} is {}", lookup, u128_to_string(balance));
    co_await cache_balance(lookup, balance);
    co_return balance;
  }

  // Step 4: the ledger's account index.
  if (auto balance = co_await balance_from_ledger_index(lookup)) co_return *balance;

  // Step 5: the accounts family.
  auto read = [db, lookup] { return read_accounts_cf(*db, lookup); };
  AccountsFamilyRead stored = co_await runtime::run_blocking(std::move(read));
  if (stored.record) {
    const u128 balance = stored.record->balance;
    VLOG_INFO(kAccountLogTarget, "\U0001F4E6 [ACCOUNTS_CF HIT] Balance for {} is {}", lookup, u128_to_string(balance));
    ACCOUNTS().get_or_insert(lookup, make_account_entry(std::move(*stored.record)));
    co_await cache_balance(lookup, balance);
    co_return balance;
  }
  if (stored.error) {
    VLOG_WARN(kAccountLogTarget, "Could not retrieve account data from ACCOUNTS_CF for key '{}': {}. Falling through.",
              lookup, *stored.error);
  }

  // Steps 6 and 7: stake and vote records.
  auto read_program = [db, lookup] { return read_program_account_balance(*db, lookup); };
  if (auto found = co_await runtime::run_blocking(std::move(read_program))) {
    VLOG_INFO(kAccountLogTarget, "{}", found->second);
    co_await cache_balance(lookup, u128{found->first});
    co_return u128{found->first};
  }

  // Step 8: the account file of the caller's slot, when it has one.
  auto file = co_await find_slot_appendvec(slot);
  if (!file) co_return Err(std::move(file).error());
  if (*file) {
    if (std::optional<Bytes> value = (*file)->get(lookup)) {
      auto payload = verified_entry_payload(*value);
      if (!payload) {
        co_return Err(AccountFileError{
            fmt::format("Checksum verification failed for account '{}' in AppendVec", lookup), {}});
      }
      auto raw = codec::compact_decode<AccountRaw>(*payload);
      if (raw) {
        VLOG_INFO(kAccountLogTarget, "Loaded from AppendVec for pubkey: {}, balance: {}", lookup,
                  u128_to_string(raw->balance));
        ACCOUNTS().get_or_insert(lookup, make_account_entry(AccountData{raw->balance, raw->storage}));
        co_await cache_balance(lookup, raw->balance);
        co_return raw->balance;
      }
      VLOG_WARN(kAccountLogTarget, "Failed to deserialize AppendVec account for pubkey: {}", lookup);
    }
  }

  // Step 9: found nowhere.
  if (from_name) {
    co_return Err(AccountFileError{
        fmt::format("Account name '{}' (pubkey: {}) not found or has no balance.", key, lookup), {}});
  }
  VLOG_INFO(kAccountLogTarget, "Account '{}' not found in any storage layer. Assuming 0 balance.", key);
  co_return u128{0};
}

}  // namespace velta::account
