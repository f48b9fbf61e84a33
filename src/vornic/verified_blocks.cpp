#include "vornic/verified_blocks.hpp"

namespace velta::vornic {

void VerifiedBlockRegistry::record_verified_block(std::uint64_t slot, const std::string& hash,
                                                  const std::string& parent) {
  if (hash.empty() || parent.empty()) return;
  map_.insert_or_assign(hash, VerifiedBlock{slot, parent});
  if (map_.size() <= VERIFIED_BLOCKS_CAP) return;
  const std::uint64_t threshold = slot > VERIFIED_BLOCKS_KEEP_SLOTS ? slot - VERIFIED_BLOCKS_KEEP_SLOTS : 0;
  map_.retain([threshold](const std::string&, const VerifiedBlock& b) { return b.slot >= threshold; });
}

std::size_t VerifiedBlockRegistry::prune_execution_markers_above(std::uint64_t slot) {
  return map_.retain([slot](const std::string&, const VerifiedBlock& b) { return b.slot <= slot; });
}

VerifiedBlockRegistry& verified_block_registry() {
  static VerifiedBlockRegistry registry;
  return registry;
}

}  // namespace velta::vornic
