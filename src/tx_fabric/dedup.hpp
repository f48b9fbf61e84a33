#pragma once
// Duplicate filter of the fabric: an exact set of recently seen hashes, a set of hashes
// given back (admissible again), and a two-generation bloom filter for the rest.
// Hashes are kept as 32-byte keys: a 64-digit hex tx_hash as its bytes, any other text as
// its BLAKE3 digest.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "util/bytes.hpp"
#include "util/sharded_map.hpp"

namespace velta::tx_fabric {

struct DedupOptions {
  std::uint64_t bloom_bits = 144'000'000;  // per generation (18,000,000 bytes)
  std::uint64_t rotate_every = 8'000'000;  // insertions per generation
  std::size_t seen_limit = 20'000'000;     // the exact set takes no new hash at this size
  std::size_t released_limit = 99'999;     // the released set takes no new hash above this size
};
inline constexpr unsigned kBloomProbes = 10;

struct DedupKeyHash {
  std::size_t operator()(const Hash32& k) const noexcept;
};

class DedupFilter {
 public:
  explicit DedupFilter(DedupOptions options = {});
  ~DedupFilter();
  DedupFilter(const DedupFilter&) = delete;
  DedupFilter& operator=(const DedupFilter&) = delete;

  bool is_duplicate_transaction(std::string_view tx_hash) const;
  // True when newly marked; false when the exact set already held it.
  bool dedup_try_mark(std::string_view tx_hash);
  void dedup_mark(std::string_view tx_hash);
  void dedup_release(std::string_view tx_hash);
  // Removes the hash from the exact set only (the bloom keeps it).
  void forget_seen(std::string_view tx_hash);
  void dedup_bloom_insert(std::string_view tx_hash);

  std::size_t seen_size() const noexcept { return seen_count_.load(std::memory_order_relaxed); }
  std::size_t released_size() const noexcept { return released_count_.load(std::memory_order_relaxed); }
  std::uint64_t insertions() const noexcept { return insertions_.load(std::memory_order_relaxed); }
  const DedupOptions& options() const noexcept { return options_; }

 private:
  struct Generation;
  using Set = util::ShardedMap<Hash32, char, DedupKeyHash>;

  bool seen_insert(const Hash32& key);
  bool seen_erase(const Hash32& key);
  void released_insert(const Hash32& key);
  bool released_erase(const Hash32& key);

  DedupOptions options_;
  Set seen_{64};
  std::atomic<std::size_t> seen_count_{0};
  Set released_{16};
  std::atomic<std::size_t> released_count_{0};
  mutable std::shared_mutex bloom_mutex_;
  std::shared_ptr<Generation> current_;
  std::shared_ptr<Generation> previous_;
  std::atomic<std::uint64_t> insertions_{0};
};

// The 32-byte key of a tx_hash text.
Hash32 dedup_key(std::string_view tx_hash);

}  // namespace velta::tx_fabric
