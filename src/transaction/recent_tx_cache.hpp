#pragma once
// The recent-transaction cache: the most recently admitted transactions by tx_hash, from
// which compact-block relay rebuilds blocks. Least recently used entries are evicted.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "transaction/transaction.hpp"

namespace velta::transaction {

// Fixed-capacity LRU map from tx_hash to a transaction copy. The key map is sized for the
// capacity at construction; entries live in one vector linked by index into a recency
// list, and an insert at capacity reuses the evicted entry. All access takes one mutex.
class RecentTxCache {
 public:
  explicit RecentTxCache(std::size_t capacity);

  // Stores a copy under tx.tx_hash (replacing an entry with that key) as the most recent.
  void insert(const Transaction& tx);
  // A copy of the entry, which becomes the most recent.
  std::optional<Transaction> lookup(const std::string& tx_hash);
  std::size_t size() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Entry {
    std::string key;
    Transaction tx;
    std::uint32_t prev = kNone;  // towards the most recent end
    std::uint32_t next = kNone;  // towards the least recent end
  };
  void unlink(std::uint32_t i);
  void push_front(std::uint32_t i);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::vector<Entry> entries_;
  std::uint32_t head_ = kNone;  // most recent
  std::uint32_t tail_ = kNone;  // least recent
};

// The process-wide cache, created on first use with recent_tx_cache_capacity().
RecentTxCache& recent_tx_cache_instance();

// Inserts `tx` into the process-wide cache when compact-block relay is on; otherwise
// does nothing.
void recent_tx_cache(const Transaction& tx);

}  // namespace velta::transaction
