#pragma once
// The account store's process-wide caches in front of the accounts column family and the
// per-slot account files, and the settings that size them.
//
//   ACCOUNTS               key -> shared entry (an async read/write lock around AccountData);
//                          sharded, one shard lock per operation; no bound of its own (the
//                          account LRU trims it).
//   ACCOUNT_BALANCE_CACHE  key -> balance, least recently used first out, behind one async
//                          read/write lock; get promotes, so it needs the write side.
//
// Each is created on first use and lives until the process ends. The waits on these locks
// have no time-out. Never hold a shard lock across an await: ACCOUNTS hands out copies of
// the entry pointer, and the entry's own lock is awaited after the shard lock is gone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "account/account_data.hpp"
#include "runtime/sync.hpp"
#include "util/lru_map.hpp"
#include "util/u128.hpp"

namespace velta::account {

// Log target of the account store.
inline constexpr const char* kAccountLogTarget = "velta_account";

// Account-store settings, read from the environment (unsigned decimal, one optional "+";
// anything else gives the default).
struct AccountStoreConfig {
  std::uint64_t balance_cache_capacity = 500'000;  // ACCOUNT_CACHE_SIZE, 0 raised to 1
  std::uint64_t appendvec_cache_capacity = 1'000;  // APPENDVEC_CACHE_SIZE, 0 raised to 1
  std::uint64_t max_entries = 1'000;               // MAX_ENTRIES, 0 allowed
};

// Reads the environment at every call.
AccountStoreConfig load_account_config();

using AccountEntry = std::shared_ptr<runtime::RwLock<AccountData>>;

inline AccountEntry make_account_entry(AccountData data = {}) {
  return std::make_shared<runtime::RwLock<AccountData>>(std::move(data));
}

// Concurrent map from account key to its shared entry.
class AccountMap {
 public:
  explicit AccountMap(std::size_t shards = 64);
  AccountMap(const AccountMap&) = delete;
  AccountMap& operator=(const AccountMap&) = delete;

  // The entry (a new reference), or nullptr.
  AccountEntry get(const std::string& key) const;
  // Inserts `entry` unless the key is present; returns the entry the map holds afterwards.
  AccountEntry get_or_insert(const std::string& key, AccountEntry entry);
  // Inserts or replaces; returns the replaced entry, if any.
  AccountEntry insert(const std::string& key, AccountEntry entry);
  bool remove(const std::string& key);
  // Removes the key unless its entry is held outside the map. True when the key is gone.
  bool remove_if_unshared(const std::string& key);
  bool contains(const std::string& key) const;
  std::size_t len() const;
  void clear();
  // Calls `visit` with every entry, one shard at a time under that shard's read lock.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard->mutex);
      for (const auto& [key, entry] : shard->map) visit(key, entry);
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, AccountEntry> map;
  };
  Shard& shard_for(const std::string& key) const;

  std::vector<std::unique_ptr<Shard>> shards_;
};

using BalanceCache = runtime::RwLock<util::LruMap<std::string, u128>>;

// Capacity 0 is raised to 1.
std::unique_ptr<BalanceCache> make_balance_cache(std::uint64_t capacity);

AccountMap& ACCOUNTS();
BalanceCache& ACCOUNT_BALANCE_CACHE();

// Empties ACCOUNT_BALANCE_CACHE from a thread outside the runtime (the database opening).
void clear_account_caches();

// Puts `data` into the key's entry under the entry's write lock, creating the entry when
// the key has none; holders of the entry see the new value.
runtime::Task<AccountEntry> store_account_value(std::string key, AccountData data);

}  // namespace velta::account
