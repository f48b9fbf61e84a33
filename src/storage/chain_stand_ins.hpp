#pragma once
// STAND-INS for services of later subsystems that the latest-block lookup reads:
//   PROPOSED_BLOCKS (block production): slot -> blocks proposed for that slot, behind a
//     read/write lock that readers may try without waiting;
//   current_slot (slot clock): the node's current slot; 0 until a source is installed.
// The owning subsystems replace them; the lookup only uses the interface below.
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
