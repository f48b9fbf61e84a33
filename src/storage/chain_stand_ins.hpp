#pragma once
// current_slot: the node's current slot, read through the source the slot clock installs
// when its process-wide slot manager is set; 0 until then.
#include <cstdint>

namespace velta::storage {

using CurrentSlotSource = std::uint64_t (*)();
// Installs the slot clock's reader; nullptr restores the stand-in (always 0).
void set_current_slot_source(CurrentSlotSource source);
std::uint64_t current_slot();

}  // namespace velta::storage
