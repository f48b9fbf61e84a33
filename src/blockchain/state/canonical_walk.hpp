#pragma once
// The canonical block walk: from the local tip back along `previous_hash` links to a lower
// bound or the chain's start. Only blocks reached this way are canonical; side forks, orphans
// and stale proposals present in memory or in a store are not.
//
// The walk never takes the chain lock: callers copy the window under the lock, release it,
// and walk the copy. Store lookups run on the blocking pool; their errors count as "not
// found". At most 100,000 steps; a repeated hash ends the walk.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "storage/ledger.hpp"

namespace velta::blockchain {

inline constexpr std::string_view kBlockSyncLogTarget = "velta_blockchain::blockchain::block_sync";
inline constexpr std::uint64_t kCanonicalWalkMaxSteps = 100'000;
inline constexpr std::uint64_t kWalkStopWarnIntervalMs = 300'000;

// Height of the block where the last walk stopped for a missing parent (all ones at first),
// and the wall-clock time of the last warn-level stop report.
inline std::atomic<std::uint64_t> LAST_WALK_STOP_KEY{std::numeric_limits<std::uint64_t>::max()};
inline std::atomic<std::uint64_t> LAST_WALK_STOP_WARN_MS{0};

// Walked blocks with a body, tip first. Start: the window's last block; with an empty window
// the ledger's block at the cached tip height when its hash is the cached tip hash, else the
// main database's latest block when it has a body, else nothing. Parents come from the
// window (later duplicates win), then the ledger by height, then the main database by hash.
// The block that meets `from_index` or `min_slot` (both inclusive) or has a null parent ends
// the walk and is included.
runtime::Task<std::vector<Block>> serve_blocks_canonical_walk(std::optional<std::uint64_t> min_slot,
                                                              std::span<const Block> chain,
                                                              std::shared_ptr<const storage::Database> database,
                                                              std::uint64_t from_index);
// The same with the ledger object given (nullptr: none) instead of ultra_ledger_handle().
runtime::Task<std::vector<Block>> canonical_walk_with_ledger(std::optional<std::uint64_t> min_slot,
                                                             std::span<const Block> chain,
                                                             std::shared_ptr<const storage::Database> database,
                                                             std::uint64_t from_index,
                                                             std::shared_ptr<storage::DaridArozer> ledger);

// The hashes of the walked blocks.
runtime::Task<std::unordered_set<std::string>> canonical_hash_set(std::optional<std::uint64_t> min_slot,
                                                                  std::span<const Block> chain,
                                                                  std::shared_ptr<const storage::Database> database,
                                                                  std::uint64_t from_index);

}  // namespace velta::blockchain
