#pragma once
// Maradon: the in-memory registry of speculative forks, one per block being stored, each an
// overlay of the block's account and key-value updates beside the committed database. Forks
// are shared handles: one replaced or pruned from the registry stays valid for its holders.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockchain/state_delta.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace velta::blockchain {

// The default shard count: a power of two above one, from the hardware threads.
std::size_t maradon_default_shards();

// SipHash-1-3 of the key bytes under a per-process random key.
struct MaradonBytesHash {
  std::size_t operator()(const Bytes& bytes) const noexcept;
};

template <class V>
class MaradonShardedMap : public util::ShardedMap<Bytes, V, MaradonBytesHash> {
 public:
  MaradonShardedMap() : util::ShardedMap<Bytes, V, MaradonBytesHash>(maradon_default_shards()) {}
};

struct SpeculativeFork {
  Bytes parent_hash;
  MaradonShardedMap<AccountDelta> account_updates;
  MaradonShardedMap<Bytes> kv_updates;
  std::uint64_t slot = 0;
};

// Forks more than this many slots below the newest fork are dropped when a fork is created.
inline constexpr std::uint64_t kMaradonSlotWindow = 1024;

class MaradonRegistry {
 public:
  MaradonRegistry() = default;

  // The fork registered under `block_hash`, or null.
  std::shared_ptr<SpeculativeFork> fork(const Bytes& block_hash) const;
  std::size_t size() const { return forks_.size(); }
  // Forks dropped by the window so far.
  std::uint64_t pruned() const { return pruned_.load(std::memory_order_relaxed); }

 private:
  friend void create_speculative_fork(MaradonRegistry&, const Bytes&, const Bytes&, std::uint64_t);
  MaradonShardedMap<std::shared_ptr<SpeculativeFork>> forks_;
  std::atomic<std::uint64_t> newest_slot_{0};
  std::atomic<std::uint64_t> pruned_{0};
  std::mutex prune_mutex_;
};

// Registers an empty fork under the block hash, replacing one already there; then drops the
// forks more than kMaradonSlotWindow slots below the newest.
void create_speculative_fork(MaradonRegistry& registry, const Bytes& block_hash, const Bytes& parent_hash,
                             std::uint64_t slot);

// Puts one key-value update into the fork named by the block hash text; "Fork {} not found in
// Maradon" when none is registered.
Status maradon_fork_kv_put(MaradonRegistry& registry, const std::string& fork_id, Bytes key, Bytes value);

// The process-wide registry.
MaradonRegistry& maradon_registry();

}  // namespace velta::blockchain
