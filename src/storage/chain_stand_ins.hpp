#pragma once
// STAND-INS for services of later subsystems that the latest-block lookup reads:
//   PROPOSED_BLOCKS (block production): slot -> blocks proposed for that slot, behind a
//     read/write lock that readers may try without waiting;
// The owning subsystems replace them; the lookup only uses the interface below.
// current_slot: the node's current slot, read through the source the slot clock installs
// when its process-wide slot manager is set; 0 until then.
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "blockchain/block.hpp"

namespace velta::storage {

struct ProposedBlocks {
  std::shared_mutex mutex;
  std::map<std::uint64_t, std::vector<blockchain::Block>> by_slot;
};

// The process-wide map, created on first use.
ProposedBlocks& PROPOSED_BLOCKS();

using CurrentSlotSource = std::uint64_t (*)();
// Installs the slot clock's reader; nullptr restores the stand-in (always 0).
void set_current_slot_source(CurrentSlotSource source);
std::uint64_t current_slot();

}  // namespace velta::storage
