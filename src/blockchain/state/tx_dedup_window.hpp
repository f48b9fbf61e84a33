#pragma once
// The transaction de-duplication window: which of a block's transactions an ancestor within
// 2,112 slots already included. The answer is the one a walk along previous_hash links gives,
// and it fails rather than guess when an ancestor inside the window cannot be produced from
// storage.
//
// ANCESTOR_TX_CACHE keeps it cheap: block hash -> (previous_hash, transaction hashes, slot),
// shared immutable entries in a sharded map. The first entry for a hash stays (entries of one
// hash are equal). It is bounded: an insert that finds 16,384 or more entries first removes a
// quarter of them, shard by shard, whatever their age; evicted ancestors are reloaded.
//
// Beside the map the cache keeps one incremental window: the ancestry of the parent last
// asked about, oldest first, and a count per transaction hash over it. A child of that parent
// adds one block and drops those that fell below its floor, so a check costs the same at any
// uptime; a parent elsewhere (a fork) rewinds the window or rebuilds it from the entries.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "storage/database.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t kDedupWindowSlots = 2'112;
inline constexpr std::size_t kDedupMaxAncestors = 8'448;
inline constexpr std::size_t kAncestorTxCacheLimit = 16'384;
// meta_cf key prefix of the recorded transaction list of a snapshot stub (+ block hash).
inline constexpr std::string_view kSnapshotAncestryTxPrefix = "snapshot_ancestry_tx:v1:";

struct AncestorTxEntry {
  std::string previous_hash;
  std::vector<Hash32> tx_hashes;  // canonical transaction hashes, block order
  std::uint64_t slot = 0;
};

// Keyed (SipHash-1-3, random key per process) so that chosen transactions cannot crowd one bucket.
struct DedupHashKey {
  std::size_t operator()(const Hash32& hash) const noexcept;
};

// The incremental window over one chain: `blocks` run oldest first up to the parent last asked
// about, each linked to the one before; slots rise strictly along it. `below` is the hash under
// the oldest block and `below_entry` its entry once read. `counts` holds every transaction
// hash of `blocks` with the number of blocks that include it.
struct DedupWindowState {
  struct Member {
    std::string hash;
    std::shared_ptr<const AncestorTxEntry> entry;
  };
  std::deque<Member> blocks;
  std::string below;
  std::shared_ptr<const AncestorTxEntry> below_entry;
  std::unordered_map<Hash32, std::uint32_t, DedupHashKey> counts;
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
  // Empties the map and the window.
  void clear();

  // The window, for collect_ancestor_duplicate_txs; hold window_mutex() while using it.
  std::mutex& window_mutex() { return window_mutex_; }
  DedupWindowState& window() { return window_; }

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
  std::mutex window_mutex_;
  DedupWindowState window_;
};

AncestorTxCache& ANCESTOR_TX_CACHE();

// The hashes of `block`'s transactions that an ancestor inside the window holds. Error
// (Validation): "missing authenticated ancestor {first 16 of hash} inside transaction dedup
// window for block {index} slot {slot}" when an ancestor reached is neither loadable nor a
// snapshot stub with its recorded list. Reads storage (blocking); takes no chain lock.
// `tx_hashes`, when given, are the block's canonical transaction hashes in block order.
Result<std::set<std::string>, BlockchainError> collect_ancestor_duplicate_txs(const storage::Database& db,
                                                                             const Block& block,
                                                                             AncestorTxCache& cache,
                                                                             std::span<const std::string> tx_hashes = {});
inline Result<std::set<std::string>, BlockchainError> collect_ancestor_duplicate_txs(const storage::Database& db,
                                                                                    const Block& block) {
  return collect_ancestor_duplicate_txs(db, block, ANCESTOR_TX_CACHE());
}

}  // namespace velta::blockchain
