#pragma once
// The canonical anchor (recent blockhash) for transactions the node builds and for clients:
// a finalized block with its body stored, at least 16 slots behind the finalized point and
// at most HASH_LIFETIME_SLOTS behind the current slot. Three lock waits of 200 ms at most; no
// lock is held across a database read or the walk. Nothing when no anchor is found.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/chain_sources.hpp"
#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"

namespace velta::api {

inline constexpr std::uint64_t HASH_LIFETIME_SLOTS = 2048;
inline constexpr std::uint64_t kAnchorMarginSlots = 16;

struct CanonicalAnchor {
  std::string hash;
  std::uint64_t slot = 0;
  bool operator==(const CanonicalAnchor&) const = default;
};

// Block reads of the anchor search. `block_by_hash` empty: no database handle is set.
struct AnchorStore {
  std::function<runtime::Task<std::optional<blockchain::Block>>(std::string hash)> block_by_hash;
  // Body-carrying blocks from `start` back along parent links, newest first, down to
  // `min_slot`.
  std::function<runtime::Task<std::vector<blockchain::Block>>(blockchain::Block start, std::uint64_t min_slot)>
      canonical_walk;

  // GLOBAL_DATABASE (looked up now) with the canonical block walk; empty without a database.
  static AnchorStore process();
  // The same over `db` (empty when null).
  static AnchorStore over(std::shared_ptr<const storage::Database> db);
};

// `block` when present, carrying its body, and of exactly this slot and hash.
std::optional<blockchain::Block> verify_anchor_block(std::optional<blockchain::Block> block, std::uint64_t slot,
                                                     const std::string& hash);

// The anchor (or nothing) with the current slot the search used.
struct AnchorSearch {
  std::optional<CanonicalAnchor> anchor;
  std::uint64_t current_slot = 0;
};
runtime::Task<AnchorSearch> search_canonical_anchor(const ChainSources& sources, const AnchorStore& store,
                                                    runtime::Duration lock_timeout);
runtime::Task<std::optional<CanonicalAnchor>> find_canonical_anchor(const ChainSources& sources,
                                                                    const AnchorStore& store,
                                                                    runtime::Duration lock_timeout);
// Over the process-wide chain, engine and database.
runtime::Task<std::optional<CanonicalAnchor>> find_canonical_anchor();
inline runtime::Task<std::optional<CanonicalAnchor>> find_recent_blockhash() { return find_canonical_anchor(); }

}  // namespace velta::api
