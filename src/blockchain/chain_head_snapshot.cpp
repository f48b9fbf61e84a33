#include "blockchain/chain_head_snapshot.hpp"

#include <algorithm>

namespace velta::blockchain {

void ChainHeadSnapshot::publish(const ChainHeadSlots& slots) noexcept {
  latest_slot_.store(slots.latest_slot, std::memory_order_relaxed);
  finalized_slot_.store(slots.finalized_slot, std::memory_order_relaxed);
  committed_slot_.store(slots.committed_slot, std::memory_order_relaxed);
  published_.store(true, std::memory_order_release);
}

std::optional<ChainHeadSlots> ChainHeadSnapshot::read() const noexcept {
  if (!published_.load(std::memory_order_acquire)) return std::nullopt;
  return ChainHeadSlots{latest_slot_.load(std::memory_order_relaxed), finalized_slot_.load(std::memory_order_relaxed),
                        committed_slot_.load(std::memory_order_relaxed)};
}

ChainHeadSnapshot& chain_head_snapshot() {
  static ChainHeadSnapshot snapshot;
  return snapshot;
}

std::uint64_t admission_anchor_slot(std::uint64_t hint, const std::optional<ChainStateSlots>& chain,
                                    const ChainHeadSnapshot& head) {
  std::uint64_t slot = hint;
  if (chain) {
    slot = std::max({slot, chain->latest_slot, chain->finalized_slot, chain->committed_slot,
                     chain->last_block_slot.value_or(0)});
  }
  if (auto published = head.read()) {
    slot = std::max({slot, published->latest_slot, published->finalized_slot, published->committed_slot});
  }
  return slot;
}

}  // namespace velta::blockchain
