#include "account/account_rebuild.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "account/account_entry.hpp"
#include "account/slot_account_files.hpp"
#include "codec/utf8.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::account {
namespace {

using CommittedAccounts = std::vector<std::pair<std::string, AccountData>>;

std::optional<codec::Utf8Fault> rebuild_key_fault(ByteView key) { return codec::find_utf8_fault(key.data(), key.size()); }

// Every usable record of the accounts column family, in key order.
FileResult<CommittedAccounts> collect_committed_accounts(const storage::Database& db) {
  storage::ColumnFamily cf = db.db().cf(storage::ACCOUNTS_CF);
  if (!cf) return Err(AccountFileError{"ACCOUNTS_CF not found during AppendVec rebuild", {}});
  CommittedAccounts out;
  storage::Cursor cursor = db.db().cursor(cf);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    if (auto fault = rebuild_key_fault(cursor.key())) {
      VLOG_WARN(kAccountLogTarget, "[populate_appendvec_from_rocksdb] Skipping non-UTF8 account key during rebuild: {}",
                fault->describe());
      continue;
    }
    std::string key(cursor.key_text());
    if (key.empty()) {
      VLOG_WARN(kAccountLogTarget, "[populate_appendvec_from_rocksdb] Skipping invalid empty account key during rebuild");
      continue;
    }
    auto data = codec::compact_decode<AccountData>(cursor.value());
    if (!data) {
      VLOG_WARN(kAccountLogTarget, "[populate_appendvec_from_rocksdb] Skipping corrupt account {} during rebuild: {}",
                key, data.error().message);
      continue;
    }
    out.emplace_back(std::move(key), std::move(*data));
  }
  if (auto st = cursor.status(); !st) {
    return Err(AccountFileError{"RocksDB account iterator error during AppendVec rebuild", st.error()});
  }
  return out;
}

struct StoredPrefix {
  std::size_t count = 0;  // accounts stored before the first failure
  std::optional<AccountFileError> error;
};

StoredPrefix store_committed_accounts(AppendVec& file, const CommittedAccounts& accounts, std::uint64_t slot) {
  StoredPrefix done;
  for (const auto& [key, data] : accounts) {
    auto entry = encode_account_entry(AccountRaw{data.balance, key, data.storage});
    if (!entry) {
      done.error = AccountFileError{fmt::format("Failed to serialize account {} for AppendVec rebuild", key), entry.error()};
      return done;
    }
    if (auto stored = file.store(key, *entry); !stored) {
      done.error = AccountFileError{fmt::format("Failed to index account {} in AppendVec slot {}", key, slot),
                                    stored.error().message};
      return done;
    }
    ++done.count;
  }
  return done;
}

struct ScannedPrefix {
  CommittedAccounts accounts;
  std::optional<AccountFileError> error;
};

// The first `max` usable records in key order (duplicates and unusable ones skipped).
ScannedPrefix scan_balance_records(const storage::Database& db, std::uint64_t max) {
  ScannedPrefix out;
  storage::ColumnFamily cf = db.db().cf(storage::ACCOUNTS_CF);
  if (!cf) {
    out.error = AccountFileError{"Accounts CF not found", {}};
    return out;
  }
  storage::Cursor cursor = db.db().cursor(cf);
  cursor.seek_to_first();
  VLOG_INFO(kAccountLogTarget, "🔍 Created RocksDB iterator for ACCOUNTS_CF");
  std::unordered_set<std::string> seen;
  for (; cursor.valid(); cursor.next()) {
    if (out.accounts.size() >= max) {
      VLOG_INFO(kAccountLogTarget, "🔍 Max entries ({}) reached during repopulation. Stopping scan.", max);
      return out;
    }
    if (auto fault = rebuild_key_fault(cursor.key())) {
      VLOG_WARN(kAccountLogTarget, "Skipping invalid UTF-8 pubkey: {}", fault->describe());
      continue;
    }
    std::string key(cursor.key_text());
    if (!seen.insert(key).second) {
      VLOG_DEBUG(kAccountLogTarget, "🔍 Skipping duplicate pubkey during repopulation: {}", key);
      continue;
    }
    auto data = codec::compact_decode<AccountData>(cursor.value());
    if (!data) {
      VLOG_WARN(kAccountLogTarget, "⚠️ Failed to deserialize AccountData for {}: {}. Skipping.", key,
                data.error().message);
      continue;
    }
    out.accounts.emplace_back(std::move(key), std::move(*data));
  }
  if (auto st = cursor.status(); !st) out.error = AccountFileError{fmt::format("RocksDB iteration error: {}", st.error()), {}};
  return out;
}

// Puts the accounts into the held balance cache and into ACCOUNTS (replacing entries there).
void cache_committed_accounts(util::LruMap<std::string, u128>& cache, const CommittedAccounts& accounts,
                              std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    cache.put(accounts[i].first, accounts[i].second.balance);
    ACCOUNTS().insert(accounts[i].first, make_account_entry(accounts[i].second));
  }
}

}  // namespace

runtime::Task<FileResult<void>> populate_appendvec_from_rocksdb(DatabaseHandle db, std::uint64_t slot) {
  VLOG_INFO(kAccountLogTarget,
            "[populate_appendvec_from_rocksdb] Rebuilding AppendVec for slot {} from committed ACCOUNTS_CF...", slot);
  auto collect = [db] { return collect_committed_accounts(*db); };
  auto collected = co_await runtime::run_blocking(std::move(collect));
  if (!collected) co_return Err(std::move(collected).error());
  const auto accounts = std::make_shared<CommittedAccounts>(std::move(*collected));

  auto file = co_await get_slot_appendvec(slot);
  if (!file) co_return Err(std::move(file).error());
  const AppendVecHandle handle = *file;

  StoredPrefix stored;
  {
    auto cache = co_await ACCOUNT_BALANCE_CACHE().write();
    auto store_all = [handle, accounts, slot] { return store_committed_accounts(*handle, *accounts, slot); };
    stored = co_await runtime::run_blocking(std::move(store_all));
    cache_committed_accounts(*cache, *accounts, stored.count);
  }
  if (stored.error) co_return Err(std::move(*stored.error));

  auto flush = [handle] { return handle->flush(); };
  if (auto flushed = co_await runtime::run_blocking(std::move(flush)); !flushed) {
    co_return Err(std::move(flushed).error());
  }
  VLOG_INFO(kAccountLogTarget,
            "[populate_appendvec_from_rocksdb] Completed for slot {}. {} committed accounts indexed from ACCOUNTS_CF.",
            slot, stored.count);
  co_return FileResult<void>{};
}

runtime::Task<FileResult<void>> repopulate_balance_cache(DatabaseHandle db) {
  const std::uint64_t max = load_account_config().max_entries;
  auto cache = co_await ACCOUNT_BALANCE_CACHE().write();
  cache->clear();
  VLOG_INFO(kAccountLogTarget, "🔍 Cleared ACCOUNT_BALANCE_CACHE");
  VLOG_INFO(kAccountLogTarget, "🔍 Repopulating ACCOUNT_BALANCE_CACHE by scanning ACCOUNTS_CF (RocksDB)");
  auto scan = [db, max] { return scan_balance_records(*db, max); };
  ScannedPrefix scanned = co_await runtime::run_blocking(std::move(scan));
  cache_committed_accounts(*cache, scanned.accounts, scanned.accounts.size());
  if (scanned.error) co_return Err(std::move(*scanned.error));
  VLOG_INFO(kAccountLogTarget, "✅ Repopulated ACCOUNT_BALANCE_CACHE with {} accounts from ACCOUNTS_CF.",
            scanned.accounts.size());
  co_return FileResult<void>{};
}

}  // namespace velta::account
