#pragma once
// STAND-IN for the chain helper chain_tip_height: the highest block height the chain state
// knows (its recorded high-water mark and the index of every block in its window). The caller
// holds the chain lock.
#include <algorithm>
#include <cstdint>

#include "blockchain/state/chain_state.hpp"

namespace velta::vornic {

inline std::uint64_t chain_tip_height(const blockchain::Blockchain& chain) {
  std::uint64_t height = std::max(chain.highest_index, chain.largest_indexed());
  for (const auto& b : chain.chain) height = std::max(height, b.index);
  return height;
}

}  // namespace velta::vornic
