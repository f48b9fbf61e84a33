#include "storage/block_cache.hpp"

#include <mutex>
#include <string>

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

Guarded<blockchain::Block>& blocks() {
  static Guarded<blockchain::Block> cache(kBlockCacheCapacity);
  return cache;
}

Guarded<util::MonotonicClock::time_point>& missing() {
  static Guarded<util::MonotonicClock::time_point> cache(kMissingBlockCacheCapacity);
  return cache;
}

}  // namespace

std::optional<blockchain::Block> cached_block_lookup(std::string_view hash) {
  auto& c = blocks();
  std::lock_guard lock(c.mutex);
  if (auto* block = c.map.get(std::string(hash))) return *block;
  return std::nullopt;
}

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
  {
    auto& c = blocks();
    std::lock_guard lock(c.mutex);
    c.map.put(hash, std::move(block));
  }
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
  {
    auto& c = blocks();
    std::lock_guard lock(c.mutex);
    c.map.clear();
  }
  auto& m = missing();
  std::lock_guard lock(m.mutex);
  m.map.clear();
}

}  // namespace velta::storage
