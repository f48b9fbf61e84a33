#include "storage/chain_stand_ins.hpp"

#include <atomic>

namespace velta::storage {
namespace {
std::atomic<CurrentSlotSource> g_current_slot{nullptr};
}  // namespace

void set_current_slot_source(CurrentSlotSource source) { g_current_slot.store(source); }

std::uint64_t current_slot() {
  CurrentSlotSource source = g_current_slot.load();
  return source ? source() : 0;
}

}  // namespace velta::storage
