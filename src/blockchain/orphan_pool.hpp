#pragma once
// Blocks whose parent is not known locally, grouped by the parent hash they wait for, until
// the parent is stored (drain_children), they expire, or they fall below the finality cutoff.
// Per waiting block the pool keeps when its parent was last requested and how often, which
// paces the parent requests (3 s doubling up to 192 s).
//
// Bounded twice: at most 10,000 blocks, and at most 256 MiB of blocks counted by their
// canonical size (compact stored-block form). Either bound evicts the oldest block that
// arrived before the current instant; a block that still does not fit is refused.
//
// Shared by every intake task without a pool-wide lock: two sharded maps, `by_parent` (parent
// hash -> waiting entries in arrival order) and `by_hash` (block hash -> parent hash). When
// both are locked at once the by_parent shard lock is the outer one. Counters are atomics
// updated after the maps, so a reader may see them briefly out of step. Ages and back-off read
// util::monotonic_now().
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "util/clock.hpp"
#include "util/sharded_map.hpp"

namespace velta::blockchain {

struct OrphanEntry {
  Block block;
  std::optional<std::string> source;
  util::MonotonicClock::time_point received_at;
  std::optional<util::MonotonicClock::time_point> last_parent_request;
  std::uint32_t parent_request_attempts = 0;  // saturates
  std::uint64_t canonical_size = 0;
};

struct OrphanPoolStats {
  std::uint64_t count = 0;
  std::uint64_t pending_parents = 0;
  std::uint64_t inserted = 0;
  std::uint64_t drained = 0;
  std::uint64_t evicted = 0;
};

class OrphanPool {
 public:
  static constexpr std::size_t kCapacity = 10'000;
  static constexpr std::uint64_t kByteCap = 256ull << 20;
  // An orphan whose age in whole seconds reaches this is expired.
  static constexpr std::uint64_t kExpirySeconds = 301;
  static constexpr std::uint64_t kBackoffBaseSeconds = 3;
  static constexpr std::uint32_t kBackoffExponentCap = 6;

  explicit OrphanPool(std::size_t capacity = kCapacity, std::uint64_t byte_cap = kByteCap);
  OrphanPool(const OrphanPool&) = delete;
  OrphanPool& operator=(const OrphanPool&) = delete;

  // True when added; false when a block of that hash is already held, or when the block does
  // not fit the byte bound even after evicting every older block (or cannot be encoded).
  bool insert_orphan(Block block, std::optional<std::string> source);
  // The blocks waiting for `parent_hash`, removed, by index ascending (stable).
  std::vector<Block> drain_children(const std::string& parent_hash);
  // Stamps every entry waiting on the parent with now and one more attempt; the largest
  // attempt count among them, or none when nothing waits on it.
  std::optional<std::uint32_t> mark_parent_requested(const std::string& parent_hash);
  // True at the first waiting entry never requested, or requested at least
  // 3 * 2^min(attempts, 6) whole seconds ago.
  bool parent_request_due(const std::string& parent_hash) const;
  // Up to `limit` parents with waiting blocks: lowest waiting slot first, then earliest arrival.
  std::vector<std::string> parents_for_retry(std::size_t limit) const;
  std::size_t evict_expired();
  std::size_t evict_below_slot(std::uint64_t cutoff_slot);
  OrphanPoolStats stats() const;
  bool contains(const std::string& block_hash) const { return by_hash_.contains(block_hash); }
  // Sum of the canonical sizes of the blocks held.
  std::uint64_t held_bytes() const { return bytes_.load(); }

 private:
  bool evict_oldest(util::MonotonicClock::time_point now);
  template <class Pred>
  std::size_t evict_where(Pred&& remove);

  std::size_t capacity_;
  std::uint64_t byte_cap_;
  util::ShardedMap<std::string, std::vector<OrphanEntry>> by_parent_;
  util::ShardedMap<std::string, std::string> by_hash_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> inserted_{0};
  std::atomic<std::uint64_t> drained_{0};
  std::atomic<std::uint64_t> evicted_{0};
};

// The process-wide pool, created empty on first use.
OrphanPool& global_orphan_pool();

}  // namespace velta::blockchain
