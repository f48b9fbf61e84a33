#include "storage/proposed_blocks.hpp"

namespace velta::storage {

ProposedBlocks& PROPOSED_BLOCKS() {
  static ProposedBlocks blocks;
  return blocks;
}

std::optional<blockchain::Block> try_first_proposed_block(ProposedBlocks& proposed, std::uint64_t slot) {
  auto guard = proposed.try_read();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(slot);
  if (it == (*guard)->end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

}  // namespace velta::storage
