#pragma once
// Concurrent hash map split into independently locked shards. Every operation locks one
// shard; iteration (for_each, retain, snapshot) locks one shard at a time, so writers to
// other shards proceed meanwhile and an iteration sees each shard at one moment, not the
// whole map at one moment. Values are handed out as copies or visited under the lock,
// never as references that outlive it.
//
// Callbacks run under a shard lock: they must not call back into the same map.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velta::util {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
 public:
  // `shards` is rounded up to a power of two (at least 1).
  explicit ShardedMap(std::size_t shards = 16)
      : shard_count_(std::bit_ceil(shards == 0 ? std::size_t{1} : shards)),
        shard_bits_(std::countr_zero(shard_count_)),
        shards_(std::make_unique<Shard[]>(shard_count_)) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const noexcept { return shard_count_; }

  // Inserts when absent; true when inserted.
  bool try_insert(K key, V value) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    return s.map.try_emplace(std::move(key), std::move(value)).second;
  }

  // Inserts or replaces; returns the previous value.
  std::optional<V> insert_or_assign(K key, V value) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    std::optional<V> previous(std::move(it->second));
    it->second = std::move(value);
    return previous;
  }

  std::optional<V> get(const K& key) const {
    const auto& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Calls f(const V&) on the entry under its shard's read lock; false when absent.
  template <class F>
  bool visit(const K& key, F&& f) const {
    const auto& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(std::as_const(it->second));
    return true;
  }

  bool contains(const K& key) const {
    const auto& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  // Removes the entry; returns its value.
  std::optional<V> erase(const K& key) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    s.map.erase(it);
    return value;
  }

  // Removes the entry when pred(const V&) holds, checked under the same lock; true when removed.
  template <class F>
  bool erase_if(const K& key, F&& pred) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(std::as_const(it->second))) return false;
    s.map.erase(it);
    return true;
  }

  // Calls f(V&) on the entry under its shard's write lock; false when absent.
  template <class F>
  bool update(const K& key, F&& f) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Calls keep(V&) on the entry under its shard's write lock and removes the entry when it
  // answers false; false when absent.
  template <class F>
  bool update_or_erase(const K& key, F&& keep) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    if (!keep(it->second)) s.map.erase(it);
    return true;
  }

  // Calls f(V&) on the entry, first inserting make() when absent.
  template <class Make, class F>
  void upsert(const K& key, Make&& make, F&& f) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    f(it->second);
  }

  // Sum of the shard sizes, each read under its lock.
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      n += shards_[i].map.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::unique_lock lock(shards_[i].mutex);
      shards_[i].map.clear();
    }
  }

  // Calls f(const K&, const V&) for every entry, one shard at a time under its read lock.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      for (const auto& [k, v] : shards_[i].map) f(k, v);
    }
  }

  // Keeps the entries for which keep(const K&, V&) is true, one shard at a time under its
  // write lock; returns the number removed.
  template <class F>
  std::size_t retain(F&& keep) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::unique_lock lock(shards_[i].mutex);
      auto& map = shards_[i].map;
      for (auto it = map.begin(); it != map.end();) {
        if (keep(it->first, it->second)) {
          ++it;
        } else {
          it = map.erase(it);
          ++removed;
        }
      }
    }
    return removed;
  }

  // Copy of every entry.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for_each([&](const K& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  std::size_t index_for(const K& key) const {
    if (shard_bits_ == 0) return 0;
    // Fibonacci hashing spreads weak hashes (identity for integers) over the shards.
    std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - shard_bits_));
  }
  Shard& shard_for(const K& key) { return shards_[index_for(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[index_for(key)]; }

  std::size_t shard_count_;
  int shard_bits_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace velta::util
