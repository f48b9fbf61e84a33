#pragma once
// Fetched-branch linking: among blocks fetched from peers, the branch that leads from a target
// block back, by previous_hash, to a block of the local canonical path. Pure: it reads and
// changes no shared state; the caller replays the branch on top of the anchor.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blockchain/block.hpp"

namespace velta::vornic {

// Local anchors: block hash text -> (height, a value passed through).
using LocalAnchorIndex = std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

struct LinkedBranch {
  std::vector<blockchain::Block> branch;  // oldest first; the last is the target
  std::string anchor_hash;                // previous_hash of the branch's first block
  std::uint64_t anchor_height = 0;
  std::uint64_t anchor_value = 0;
};

// Full-body fetched blocks (a later duplicate wins) are walked from the target (hash and slot
// must match) by previous_hash; each step must lower the height by exactly 1 and the slot
// strictly. The walk ends linked at a parent the index holds one height below the branch's
// oldest block; nothing on a missing or discontinuous parent or a cycle.
std::optional<LinkedBranch> link_fetched_branch(const std::vector<blockchain::Block>& fetched,
                                                const LocalAnchorIndex& local_index, const std::string& target_hash,
                                                std::uint64_t target_slot);

}  // namespace velta::vornic
