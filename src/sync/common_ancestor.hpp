#pragma once
// The highest block the local chain shares with one peer: the peer's tip from its status
// routes, then its chain backwards in windows of 500 slots (at most 40) matched by hash
// against the in-memory chain and the stores, then the genesis comparison.
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "sync/repair_sources.hpp"
#include "util/result.hpp"

namespace velta::sync {

inline constexpr std::uint64_t kAncestorWindowSlots = 500;
inline constexpr std::uint64_t kAncestorMaxWindows = 40;

struct CommonAncestor {
  std::uint64_t ancestor_index = 0;
  std::uint64_t peer_last_slot = 0;
  std::uint64_t ancestor_slot = 0;
  std::string ancestor_hash;  // empty for the genesis fallback and the empty chain
  bool operator==(const CommonAncestor&) const = default;
};

// Errors: "Peer has no blocks", "No common ancestor found — genesis mismatch".
runtime::Task<Result<CommonAncestor>> find_common_ancestor(std::string peer,
                                                           std::shared_ptr<blockchain::ChainLock> chain,
                                                           SyncRepairSources sources);
runtime::Task<Result<CommonAncestor>> find_common_ancestor(std::string peer,
                                                           std::shared_ptr<blockchain::ChainLock> chain);

}  // namespace velta::sync
