#pragma once
// The transaction de-duplication window: which of a block's transactions an ancestor within
// 2,112 slots already included. The walk follows previous_hash links only and fails rather
// than guess when an ancestor inside the window cannot be produced from storage.
//
// ANCESTOR_TX_CACHE keeps it cheap: block hash -> (previous_hash, transaction hashes, slot),
// shared immutable entries in a sharded map. The first entry for a hash stays (entries of one
// hash are equal). It is bounded: an insert that finds 16,384 or more entries first removes a
// quarter of them, shard by shard, whatever their age; a walk reloads evicted ancestors.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t kDedupWindowSlots = 2'112;
inline constexpr std::size_t kDedupMaxAncestors = 8'448;
inline constexpr std::size_t kAncestorTxCacheLimit = 16'384;
// meta_cf key prefix of the recorded transaction list of a snapshot stub (+ block hash).
inline constexpr std::string_view kSnapshotAncestryTxPrefix = "snapshot_ancestry_tx:v1:";

struct AncestorTxEntry {
  std::string previous_hash;
  std::vector<std::string> tx_hashes;  // canonical_tx_hash, block order
  std::uint64_t slot = 0;
};

class AncestorTxCache {
 public:
  explicit AncestorTxCache(std::size_t limit = kAncestorTxCacheLimit, std::size_t shards = 16);
  AncestorTxCache(const AncestorTxCache&) = delete;
  AncestorTxCache& operator=(const AncestorTxCache&) = delete;

  std::shared_ptr<const AncestorTxEntry> get(const std::string& block_hash) const;
  // Keeps an entry already present; evicts a quarter first when the cache is full.
  void insert(const std::string& block_hash, std::shared_ptr<const AncestorTxEntry> entry);
  std::size_t size() const { return size_.load(); }
  void clear();

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const AncestorTxEntry>> map;
  };
  Shard& shard_for(const std::string& key) const;
  void evict(std::size_t count);

  std::size_t limit_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> size_{0};
};

AncestorTxCache& ANCESTOR_TX_CACHE();

// The hashes of `block`'s transactions that an ancestor inside the window holds. Error
// (Validation): "missing authenticated ancestor {first 16 of hash} inside transaction dedup
// window for block {index} slot {slot}" when an ancestor reached is neither loadable nor a
// snapshot stub with its recorded list. Reads storage (blocking); takes no chain lock.
Result<std::set<std::string>, BlockchainError> collect_ancestor_duplicate_txs(const storage::Database& db,
                                                                             const Block& block,
                                                                             AncestorTxCache& cache);
inline Result<std::set<std::string>, BlockchainError> collect_ancestor_duplicate_txs(const storage::Database& db,
                                                                                    const Block& block) {
  return collect_ancestor_duplicate_txs(db, block, ANCESTOR_TX_CACHE());
}

}  // namespace velta::blockchain
