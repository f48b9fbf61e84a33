#pragma once
// STAND-IN for a service of a later subsystem that the latest-block lookup reads:
//   current_slot (slot clock): the node's current slot; 0 until a source is installed.
// The owning subsystem replaces it; the lookup only uses the interface below.
#include <cstdint>

namespace velta::storage {

using CurrentSlotSource = std::uint64_t (*)();
// Installs the slot clock's reader; nullptr restores the stand-in (always 0).
void set_current_slot_source(CurrentSlotSource source);
std::uint64_t current_slot();

}  // namespace velta::storage
