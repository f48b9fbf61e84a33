#pragma once
// Fixed-capacity map that evicts the least recently used entry. Not synchronised: guard it
// with the owner's lock.
//
// get() counts as a use (the entry becomes most recent); peek() does not. put() of a new
// key into a full map evicts the least recently used entry and returns it; put() of an
// existing key replaces the value, makes the entry most recent and evicts nothing.
// A map of capacity 0 holds nothing: put() hands the given entry straight back.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velta::util {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruMap {
 public:
  using Entry = std::pair<K, V>;

  explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;
  LruMap(LruMap&&) = default;
  LruMap& operator=(LruMap&&) = default;

  std::size_t size() const noexcept { return index_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return index_.empty(); }
  bool contains(const K& key) const { return index_.find(key) != index_.end(); }

  // Looks up and promotes to most recently used.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Looks up without changing the order.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Inserts or replaces; returns the entry evicted to make room, if any.
  std::optional<Entry> put(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    if (capacity_ == 0) return Entry(std::move(key), std::move(value));
    std::optional<Entry> evicted;
    if (index_.size() >= capacity_) {
      auto last = std::prev(order_.end());
      index_.erase(last->first);
      evicted.emplace(std::move(*last));
      order_.erase(last);
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    return evicted;
  }

  // Removes the entry and returns its value.
  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto node = it->second;
    index_.erase(it);
    std::optional<V> value(std::move(node->second));
    order_.erase(node);
    return value;
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using List = std::list<Entry>;
  std::size_t capacity_;
  List order_;  // front = most recently used
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
};

}  // namespace velta::util
