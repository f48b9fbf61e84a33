#include "account/account_caches.hpp"

#include <functional>

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"
#include "util/env.hpp"

namespace velta::account {

AccountStoreConfig load_account_config() {
  AccountStoreConfig c;
  c.balance_cache_capacity = std::max<std::uint64_t>(1, util::env_unsigned("ACCOUNT_CACHE_SIZE", c.balance_cache_capacity));
  c.appendvec_cache_capacity =
      std::max<std::uint64_t>(1, util::env_unsigned("APPENDVEC_CACHE_SIZE", c.appendvec_cache_capacity));
  c.max_entries = util::env_unsigned("MAX_ENTRIES", c.max_entries);
  return c;
}

AccountMap::AccountMap(std::size_t shards) {
  shards_.reserve(shards == 0 ? 1 : shards);
  for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i) shards_.push_back(std::make_unique<Shard>());
}

AccountMap::Shard& AccountMap::shard_for(const std::string& key) const {
  return *shards_[std::hash<std::string>{}(key) % shards_.size()];
}

AccountEntry AccountMap::get(const std::string& key) const {
  Shard& s = shard_for(key);
  std::shared_lock lock(s.mutex);
  auto it = s.map.find(key);
  return it == s.map.end() ? nullptr : it->second;
}

AccountEntry AccountMap::get_or_insert(const std::string& key, AccountEntry entry) {
  Shard& s = shard_for(key);
  std::unique_lock lock(s.mutex);
  return s.map.try_emplace(key, std::move(entry)).first->second;
}

AccountEntry AccountMap::insert(const std::string& key, AccountEntry entry) {
  AccountEntry replaced;
  Shard& s = shard_for(key);
  std::unique_lock lock(s.mutex);
  auto [it, inserted] = s.map.try_emplace(key, entry);
  if (!inserted) replaced = std::exchange(it->second, std::move(entry));
  return replaced;
}

bool AccountMap::remove(const std::string& key) {
  AccountEntry gone;  // released after the shard lock
  Shard& s = shard_for(key);
  std::unique_lock lock(s.mutex);
  auto it = s.map.find(key);
  if (it == s.map.end()) return false;
  gone = std::move(it->second);
  s.map.erase(it);
  return true;
}

bool AccountMap::remove_if_unshared(const std::string& key) {
  AccountEntry gone;
  Shard& s = shard_for(key);
  std::unique_lock lock(s.mutex);
  auto it = s.map.find(key);
  if (it == s.map.end()) return true;
  if (it->second.use_count() > 1) return false;
  gone = std::move(it->second);
  s.map.erase(it);
  return true;
}

bool AccountMap::contains(const std::string& key) const {
  Shard& s = shard_for(key);
  std::shared_lock lock(s.mutex);
  return s.map.find(key) != s.map.end();
}

std::size_t AccountMap::len() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s->mutex);
    n += s->map.size();
  }
  return n;
}

void AccountMap::clear() {
  for (const auto& s : shards_) {
    std::unordered_map<std::string, AccountEntry> gone;
    std::unique_lock lock(s->mutex);
    gone.swap(s->map);
  }
}

std::unique_ptr<BalanceCache> make_balance_cache(std::uint64_t capacity) {
  return std::make_unique<BalanceCache>(static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1)));
}

AccountMap& ACCOUNTS() {
  static AccountMap accounts;
  return accounts;
}

BalanceCache& ACCOUNT_BALANCE_CACHE() {
  static const std::unique_ptr<BalanceCache> cache = make_balance_cache(load_account_config().balance_cache_capacity);
  return *cache;
}

void clear_account_caches() {
  auto clear = []() -> runtime::Task<void> {
    auto cache = co_await ACCOUNT_BALANCE_CACHE().write();
    cache->clear();
  };
  boost::asio::io_context ctx(1);
  runtime::detail::drive_context(ctx, clear(), {});
}

runtime::Task<AccountEntry> store_account_value(std::string key, AccountData data) {
  AccountEntry entry = ACCOUNTS().get_or_insert(key, make_account_entry(data));
  auto value = co_await entry->write();
  *value = std::move(data);
  co_return entry;
}

}  // namespace velta::account
