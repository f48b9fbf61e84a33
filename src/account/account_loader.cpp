#include "account/account_loader.hpp"

#include <functional>

#include "runtime/blocking_pool.hpp"
#include "storage/records.hpp"
#include "util/log.hpp"

namespace velta::account {

// ---- DirtyAccounts ---------------------------------------------------------------------

DirtyAccounts::DirtyAccounts() : shards_(std::make_unique<Shard[]>(kShards)) {}

DirtyAccounts::Shard& DirtyAccounts::shard_for(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::uint64_t DirtyAccounts::mark(const std::string& key) {
  Shard& s = shard_for(key);
  std::lock_guard lock(s.mutex);
  const std::uint64_t generation = next_generation_.fetch_add(1, std::memory_order_relaxed);
  s.marks[key] = generation;
  return generation;
}

bool DirtyAccounts::contains(const std::string& key) const { return generation(key) != 0; }

std::uint64_t DirtyAccounts::generation(const std::string& key) const {
  Shard& s = shard_for(key);
  std::lock_guard lock(s.mutex);
  auto it = s.marks.find(key);
  return it == s.marks.end() ? 0 : it->second;
}

std::size_t DirtyAccounts::len() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    n += shards_[i].marks.size();
  }
  return n;
}

std::vector<std::pair<std::string, std::uint64_t>> DirtyAccounts::snapshot() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    out.insert(out.end(), shards_[i].marks.begin(), shards_[i].marks.end());
  }
  return out;
}

bool DirtyAccounts::clear_if(const std::string& key, std::uint64_t generation) {
  Shard& s = shard_for(key);
  std::lock_guard lock(s.mutex);
  auto it = s.marks.find(key);
  if (it == s.marks.end() || it->second != generation) return false;
  s.marks.erase(it);
  return true;
}

void DirtyAccounts::clear() {
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    shards_[i].marks.clear();
  }
}

// ---- AccountLru ------------------------------------------------------------------------

void AccountLru::touch(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    order_.splice(order_.end(), order_, it->second);
  } else {
    order_.push_back(key);
    index_.emplace(key, std::prev(order_.end()));
  }
  while (order_.size() > kLruOrderCap) {
    index_.erase(order_.front());
    order_.pop_front();
  }
}

bool AccountLru::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return index_.count(key) != 0;
}

std::size_t AccountLru::len() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::vector<std::string> AccountLru::keys() const {
  std::lock_guard lock(mutex_);
  return {order_.begin(), order_.end()};
}

void AccountLru::clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
}

std::size_t AccountLru::evict(AccountMap& accounts, const DirtyAccounts& dirty) {
  if (accounts.len() <= kEvictionTrigger) return 0;
  if (dirty.len() >= kDirtyCeiling) return 0;

  std::lock_guard lock(mutex_);
  const std::size_t count = accounts.len();
  const std::size_t excess = count > kEvictionTarget ? count - kEvictionTarget : 0;

  std::list<std::string> old;
  old.swap(order_);
  index_.clear();
  std::size_t evicted = 0;
  while (!old.empty()) {
    auto node = old.begin();
    bool keep = true;
    if (evicted < excess && !dirty.contains(*node) && accounts.remove_if_unshared(*node)) {
      keep = false;
      ++evicted;
    }
    if (keep) {
      order_.splice(order_.end(), old, node);
      index_.emplace(order_.back(), std::prev(order_.end()));
    } else {
      old.erase(node);
    }
  }
  if (evicted > 0) {
    VLOG_INFO(kAccountLogTarget, "🗑️ [ACCOUNT LRU] Evicted {} accounts (cache size: {})", evicted, accounts.len());
  }
  return evicted;
}

DirtyAccounts& DIRTY_ACCOUNTS() {
  static DirtyAccounts dirty;
  return dirty;
}

AccountLru& ACCOUNT_LRU() {
  static AccountLru lru;
  return lru;
}

void touch_account_lru(const std::string& key) { ACCOUNT_LRU().touch(key); }

void evict_account_lru() { ACCOUNT_LRU().evict(ACCOUNTS(), DIRTY_ACCOUNTS()); }

// ---- Loading ---------------------------------------------------------------------------

namespace {

using blockchain::BlockchainError;

// The entry of ACCOUNTS, or the stored record entered into it; the read error otherwise.
runtime::Task<Result<AccountEntry, BlockchainError>> loader_fetch_and_cache(std::string key,
                                                                            DatabaseHandle db) {
  if (AccountEntry hit = ACCOUNTS().get(key)) {
    VLOG_TRACE(kAccountLogTarget, "[AccountLoader] Cache HIT for AccountData (key: {})", key);
    co_return hit;
  }
  VLOG_TRACE(kAccountLogTarget, "[AccountLoader] Cache MISS for AccountData (key: {}). Loading from DB.", key);
  auto fetch = [db, key] { return storage::fetch_account_data(*db, key); };
  auto fetched = co_await runtime::run_blocking(std::move(fetch));
  if (!fetched) {
    VLOG_ERROR(kAccountLogTarget,
               "[AccountLoader] CRITICAL: Deserialization error for {} from ACCOUNTS_CF: {}. Returning uncached "
               "default to avoid poisoning state.",
               key, fetched.error().to_string());
    co_return Err(std::move(fetched).error());
  }
  AccountData data;
  if (!fetched->has_value()) {
    VLOG_INFO(kAccountLogTarget, "[AccountLoader] AccountData for {} not found in ACCOUNTS_CF. Using default.", key);
    VLOG_DEBUG(kAccountLogTarget, "[AccountLoader] Using default AccountData for {} (new account). Balance: 0", key);
  } else {
    VLOG_INFO(kAccountLogTarget, "[AccountLoader] Loaded AccountData for {} from ACCOUNTS_CF.", key);
    data = std::move(**fetched);
  }
  AccountEntry entry = ACCOUNTS().get_or_insert(key, make_account_entry(std::move(data)));
  touch_account_lru(key);
  evict_account_lru();
  VLOG_INFO(kAccountLogTarget, "[AccountLoader] AccountData for {} is now cached in ACCOUNTS.", key);
  co_return entry;
}

}  // namespace

runtime::Task<AccountEntry> load_account_data(std::string key, DatabaseHandle db) {
  auto loaded = co_await loader_fetch_and_cache(std::move(key), std::move(db));
  if (!loaded) co_return make_account_entry();
  co_return std::move(*loaded);
}

runtime::Task<Result<AccountEntry, blockchain::BlockchainError>> load_account_data_checked(std::string key,
                                                                                           DatabaseHandle db) {
  co_return co_await loader_fetch_and_cache(std::move(key), std::move(db));
}

}  // namespace velta::account
