#pragma once
// The verified-block registry ("execution markers"): blocks that passed deterministic
// verification, by hash, with their slot and parent link, so that vote paths can tell a
// block anchored in the local chain without verifying it again. Process-wide, sharded,
// created on first use; at most VERIFIED_BLOCKS_CAP entries before an insert trims entries
// more than VERIFIED_BLOCKS_KEEP_SLOTS below its own slot.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "util/sharded_map.hpp"

namespace velta::vornic {

inline constexpr std::size_t VERIFIED_BLOCKS_CAP = 16'384;
inline constexpr std::uint64_t VERIFIED_BLOCKS_KEEP_SLOTS = 4'096;

struct VerifiedBlock {
  std::uint64_t slot = 0;
  std::string parent;
  bool operator==(const VerifiedBlock&) const = default;
};

class VerifiedBlockRegistry {
 public:
  // Records (or overwrites) the block; nothing for an empty hash or parent. Past the cap,
  // removes every entry whose slot is below `slot` - VERIFIED_BLOCKS_KEEP_SLOTS.
  void record_verified_block(std::uint64_t slot, const std::string& hash, const std::string& parent);
  std::optional<VerifiedBlock> lookup(const std::string& hash) const { return map_.get(hash); }
  // Removes every entry above `slot`; returns how many.
  std::size_t prune_execution_markers_above(std::uint64_t slot);
  std::size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }

 private:
  util::ShardedMap<std::string, VerifiedBlock> map_{64};
};

// The process-wide registry (vote_execution_proofs).
VerifiedBlockRegistry& verified_block_registry();

// The operations on the process-wide registry under their usual names.
inline void record_verified_block(std::uint64_t slot, const std::string& hash, const std::string& parent) {
  verified_block_registry().record_verified_block(slot, hash, parent);
}
// The vote path's names for the same registry.
inline VerifiedBlockRegistry& vote_execution_proofs() { return verified_block_registry(); }
inline void record_vote_execution_proof(std::uint64_t slot, const std::string& hash, const std::string& parent) {
  record_verified_block(slot, hash, parent);
}
inline std::size_t prune_execution_markers_above(std::uint64_t slot) {
  return verified_block_registry().prune_execution_markers_above(slot);
}

}  // namespace velta::vornic
