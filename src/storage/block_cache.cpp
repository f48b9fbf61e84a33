#include "storage/block_cache.hpp"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/clock.hpp"
#include "util/lru_map.hpp"

namespace velta::storage {
namespace {

template <class V>
struct Guarded {
  explicit Guarded(std::size_t capacity) : map(capacity) {}
  std::mutex mutex;
  util::LruMap<std::string, V> map;
};

// Least recently used blocks leave while there are too many, or too many transactions in all.
class CachedBlocks {
 public:
  std::optional<blockchain::Block> get(const std::string& hash) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(hash);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
  }

  void put(blockchain::Block block) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(block.hash); it != index_.end()) {
      transactions_ -= it->second->transactions.size();
      order_.erase(it->second);
      index_.erase(it);
    }
    transactions_ += block.transactions.size();
    order_.push_front(std::move(block));
    index_.emplace(order_.front().hash, order_.begin());
    while (index_.size() > 1 &&
           (index_.size() > kBlockCacheCapacity || transactions_ > kBlockCacheTransactionBudget)) {
      transactions_ -= order_.back().transactions.size();
      index_.erase(order_.back().hash);
      order_.pop_back();
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
    transactions_ = 0;
  }

 private:
  std::mutex mutex_;
  std::list<blockchain::Block> order_;  // front = most recently used
  std::unordered_map<std::string, std::list<blockchain::Block>::iterator> index_;
  std::size_t transactions_ = 0;
};

CachedBlocks& blocks() {
  static CachedBlocks cache;
  return cache;
}

Guarded<util::MonotonicClock::time_point>& missing() {
  static Guarded<util::MonotonicClock::time_point> cache(kMissingBlockCacheCapacity);
  return cache;
}

}  // namespace

std::optional<blockchain::Block> cached_block_lookup(std::string_view hash) { return blocks().get(std::string(hash)); }

bool is_block_recently_missing(std::string_view hash) {
  const auto now = util::monotonic_now();
  auto& c = missing();
  std::lock_guard lock(c.mutex);
  const std::string key(hash);
  auto* at = c.map.get(key);
  if (!at) return false;
  if (now - *at < kMissingBlockTtl) return true;
  c.map.remove(key);
  return false;
}

void cache_block(blockchain::Block block) {
  if (block.hash.empty()) return;
  const std::string hash = block.hash;
  blocks().put(std::move(block));
  auto& m = missing();
  std::lock_guard lock(m.mutex);
  m.map.remove(hash);
}

void mark_block_missing(std::string_view hash) {
  if (hash.empty()) return;
  const auto now = util::monotonic_now();
  auto& m = missing();
  std::lock_guard lock(m.mutex);
  m.map.put(std::string(hash), now);
}

void clear_block_caches() {
  blocks().clear();
  auto& m = missing();
  std::lock_guard lock(m.mutex);
  m.map.clear();
}

}  // namespace velta::storage
