#include "blockchain/state/same_slot.hpp"

#include <utility>

#include "blockchain/block_predicates.hpp"
#include "staking/stake_records.hpp"

namespace velta::blockchain {

bool chain_has_block_body(const Blockchain& chain, std::string_view hash) {
  for (const Block& b : chain.chain) {
    if (b.hash == hash && block_has_materialized_body(b)) return true;
  }
  return false;
}

SameSlotVerdict same_slot_verdict(const Blockchain& chain, const Block& incoming) {
  if (incoming.slot == 0) return {};
  auto it = chain.slot_positions.find(incoming.slot);
  if (it == chain.slot_positions.end() || it->second >= chain.chain.size()) return {};
  return same_slot_verdict(chain, incoming, slot_leader_text(incoming.slot, *chain.leader_view));
}

SameSlotVerdict same_slot_verdict(const Blockchain& chain, const Block& incoming,
                                  const std::optional<std::string>& leader) {
  using Kind = SameSlotVerdict::Kind;
  if (incoming.slot == 0) return {};
  auto it = chain.slot_positions.find(incoming.slot);
  if (it == chain.slot_positions.end() || it->second >= chain.chain.size()) return {};
  const Block& existing = chain.chain[it->second];
  if (existing.hash == incoming.hash) return SameSlotVerdict{Kind::SameBlock, std::nullopt, existing.hash};
  auto by_leader = [&](const Block& b) { return leader && (b.validator == *leader || b.leader_pubkey == *leader); };
  const bool incoming_wins = std::make_pair(!by_leader(incoming), std::string_view(incoming.hash)) <
                             std::make_pair(!by_leader(existing), std::string_view(existing.hash));
  return SameSlotVerdict{incoming_wins ? Kind::PreferIncoming : Kind::KeepExisting, leader, existing.hash};
}

std::vector<std::uint64_t> epochs_crossed(std::uint64_t from_slot, std::uint64_t to_slot) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t e = staking::epoch_of_slot(from_slot) + 1; e <= staking::epoch_of_slot(to_slot); ++e) {
    out.push_back(e);
  }
  return out;
}

}  // namespace velta::blockchain
