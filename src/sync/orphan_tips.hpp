#pragma once
// The orphan-tip tracker: which peers recently called the local tip an orphan, and how often;
// and the rollback-index correction for a common ancestor whose index the local chain holds
// under another hash.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"

namespace velta::sync {

// Reports younger than this count; older ones are kept until the next record drops them.
inline constexpr auto kOrphanReportWindow = std::chrono::seconds(60);
// A record first drops every peer entry this old or older.
inline constexpr auto kOrphanReportRetention = std::chrono::seconds(240);

// Counts one report of `peer` that `tip_hash` is an orphan, stamped on the monotonic clock
// (util/clock.hpp). The peer's count saturates.
void record_orphan_tip(const std::string& tip_hash, const std::string& peer);
// Forgets every report about `tip_hash`.
void clear_orphan_tip(const std::string& tip_hash);
// Enough distinct peers (orphan_minority_peers) or enough reports (orphan_minority_repeats)
// called `tip_hash` an orphan within the last 60 s. False for an empty hash.
bool orphan_tip_flagged(const std::string& tip_hash);
// Empties the tracker (tests).
void reset_orphan_tips();

// The index to roll back to for the ancestor: one below `ancestor_index` when the chain holds
// another hash at that index (logged with `tag`), else `ancestor_index`. The caller holds the
// chain lock.
std::uint64_t rollback_index_for_ancestor(const std::deque<blockchain::Block>& chain, std::uint64_t ancestor_index,
                                          std::string_view ancestor_hash, std::string_view tag);

}  // namespace velta::sync
