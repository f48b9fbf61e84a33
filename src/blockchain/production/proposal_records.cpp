#include "blockchain/production/proposal_records.hpp"

#include <algorithm>
#include <utility>

#include "blockchain/block_predicates.hpp"
#include "blockchain/log_target.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {

bool is_placeholder_body(const Block& block) {
  return block.transactions.empty() && (block.tx_root.empty() || block.tx_root == std::string(64, '0')) &&
         !block.state_root && block.poh.empty() && block.signature.empty();
}

void insert_proposed_block_locked(storage::ProposedBlocksBySlot& map, Block block) {
  auto& list = map[block.slot];
  auto same = std::find_if(list.begin(), list.end(), [&](const Block& b) { return b.hash == block.hash; });
  if (same == list.end()) {
    list.push_back(std::move(block));
    return;
  }
  const bool incoming_full = !block.is_snapshot_stub && !is_placeholder_body(block);
  const bool stored_thin = same->is_snapshot_stub || is_placeholder_body(*same);
  if (incoming_full && stored_thin) *same = std::move(block);
}

runtime::Task<void> insert_proposed_block(storage::ProposedBlocks& proposed, Block block) {
  auto guard = co_await proposed.write();
  insert_proposed_block_locked(*guard, std::move(block));
}

runtime::Task<void> insert_proposed_block(Block block) {
  return insert_proposed_block(storage::PROPOSED_BLOCKS(), std::move(block));
}

ProposedSlots& PROPOSED_SLOTS() {
  static ProposedSlots slots;
  return slots;
}

void record_proposed_slot(ProposedSlots& slots, std::uint64_t slot) {
  slots.try_insert(slot, 0);
  const std::size_t before = slots.size();
  if (before <= kProposedSlotsLimit) return;
  const std::uint64_t cutoff = slot > kProposedSlotsKeep ? slot - kProposedSlotsKeep : 0;
  slots.retain([cutoff](std::uint64_t s, char) { return s >= cutoff; });
  VLOG_DEBUG(kChainLogTarget, "[GC] PROPOSED_SLOTS pruned {} -> {}", before, slots.size());
}

BroadcastedBlocks& BROADCASTED_BLOCKS() {
  static BroadcastedBlocks set;
  return set;
}

bool mark_broadcasted(BroadcastedBlocks& set, const std::string& hash) { return set.try_insert(hash, 0); }

ProposalParents& PROPOSAL_PARENTS() {
  static ProposalParents parents;
  return parents;
}

void record_proposal_parent(std::uint64_t slot, const std::string& hash, const std::string& parent_hash) {
  if (hash.empty() || parent_hash.empty()) return;
  ProposalParents& parents = PROPOSAL_PARENTS();
  parents.insert_or_assign(hash, ProposalParent{slot, parent_hash});
  if (parents.size() > kProposalParentsPruneAbove && slot > kProposalParentsKeepSlots) {
    const std::uint64_t oldest_kept = slot - kProposalParentsKeepSlots;
    parents.retain([oldest_kept](const std::string&, const ProposalParent& p) { return p.slot >= oldest_kept; });
  }
}

bool block_has_content(const Block& block) {
  if (block.is_snapshot_stub) return false;
  const bool real_state_root = block.state_root && !block.state_root->empty() && !is_null_hash(*block.state_root);
  return !block.transactions.empty() || real_state_root || block.temporal_anchor.has_value() ||
         (block.execution_group_offsets && !block.execution_group_offsets->empty()) ||
         (block.vrf_proof && !block.vrf_proof->empty());
}

}  // namespace velta::blockchain::production
