#pragma once
// The two process-wide caches in front of block lookups by hash:
//   BLOCK_CACHE          hash text -> Block copy, at most 16,384 blocks holding 32,768
//                        transactions in all, least recently used out (the newest block
//                        stays even when it alone holds more);
//   MISSING_BLOCK_CACHE  hash text -> time a lookup failed, 8,192 entries; a mark counts
//                        for 2 seconds (monotonic clock) and is dropped when found older.
// Each behind its own mutex, never held across a database call. Empty hashes are never
// cached or marked. Safe from any thread.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "blockchain/block.hpp"

namespace velta::storage {

inline constexpr std::size_t kBlockCacheCapacity = 16'384;
inline constexpr std::size_t kBlockCacheTransactionBudget = 32'768;
inline constexpr std::size_t kMissingBlockCacheCapacity = 8'192;
inline constexpr std::chrono::seconds kMissingBlockTtl{2};

std::optional<blockchain::Block> cached_block_lookup(std::string_view hash);
bool is_block_recently_missing(std::string_view hash);
// Caches the block under its hash and forgets a missing mark for it.
void cache_block(blockchain::Block block);
void mark_block_missing(std::string_view hash);
void clear_block_caches();

// The names the database layer knows them by.
inline std::optional<blockchain::Block> block_cache_get(std::string_view hash) { return cached_block_lookup(hash); }
inline void block_cache_put(blockchain::Block block) { cache_block(std::move(block)); }
inline bool recent_block_miss(std::string_view hash) { return is_block_recently_missing(hash); }
inline void record_block_miss(std::string_view hash) { mark_block_missing(hash); }

}  // namespace velta::storage
