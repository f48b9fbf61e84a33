#pragma once
// Concurrent map that remembers the order in which its keys were first inserted, so that a
// bounded set can drop its oldest entries first. One mutex guards the whole map; values are
// handed out as copies.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velta::util {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class InsertionOrderedMap {
 public:
  InsertionOrderedMap() = default;
  InsertionOrderedMap(const InsertionOrderedMap&) = delete;
  InsertionOrderedMap& operator=(const InsertionOrderedMap&) = delete;

  // Inserts when absent (as the newest entry); true when inserted.
  bool try_insert(K key, V value) {
    std::lock_guard lock(mutex_);
    if (index_.find(key) != index_.end()) return false;
    order_.emplace_back(std::move(key), std::move(value));
    index_.emplace(order_.back().first, std::prev(order_.end()));
    return true;
  }

  bool contains(const K& key) const {
    std::lock_guard lock(mutex_);
    return index_.find(key) != index_.end();
  }

  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }

  // Removes the entry and returns its value.
  std::optional<V> erase(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto node = it->second;
    index_.erase(it);
    std::optional<V> value(std::move(node->second));
    order_.erase(node);
    return value;
  }

  // Removes up to `count` entries, oldest first; returns how many went.
  std::size_t evict_oldest(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::size_t removed = 0;
    while (removed < count && !order_.empty()) {
      index_.erase(order_.front().first);
      order_.pop_front();
      ++removed;
    }
    return removed;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
  }
  bool empty() const { return size() == 0; }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  using List = std::list<std::pair<K, V>>;
  mutable std::mutex mutex_;
  List order_;  // front = oldest
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
};

}  // namespace velta::util
