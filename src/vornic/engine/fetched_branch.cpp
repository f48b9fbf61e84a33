#include "vornic/engine/fetched_branch.hpp"

#include <algorithm>
#include <unordered_set>

#include "blockchain/block_predicates.hpp"
#include "util/saturating.hpp"

namespace velta::vornic {

std::optional<LinkedBranch> link_fetched_branch(const std::vector<blockchain::Block>& fetched,
                                                const LocalAnchorIndex& local_index, const std::string& target_hash,
                                                std::uint64_t target_slot) {
  std::unordered_map<std::string, const blockchain::Block*> by_hash;
  for (const auto& block : fetched) {
    if (blockchain::block_has_full_body(block)) by_hash.insert_or_assign(block.hash, &block);
  }
  auto target = by_hash.find(target_hash);
  if (target == by_hash.end() || target->second->slot != target_slot) return std::nullopt;

  const blockchain::Block* current = target->second;
  std::vector<blockchain::Block> branch;
  std::unordered_set<std::string> visited;
  for (;;) {
    if (!visited.insert(current->hash).second) return std::nullopt;
    const std::string& parent = current->previous_hash;
    branch.push_back(*current);
    const blockchain::Block& last = branch.back();
    if (auto anchor = local_index.find(parent);
        anchor != local_index.end() && util::saturating_add(anchor->second.first, std::uint64_t{1}) == last.index) {
      std::reverse(branch.begin(), branch.end());
      return LinkedBranch{std::move(branch), parent, anchor->second.first, anchor->second.second};
    }
    auto next = by_hash.find(parent);
    if (next == by_hash.end() || next->second->hash != parent) return std::nullopt;
    if (util::saturating_add(next->second->index, std::uint64_t{1}) != last.index || next->second->slot >= last.slot) {
      return std::nullopt;
    }
    current = next->second;
  }
}

}  // namespace velta::vornic
