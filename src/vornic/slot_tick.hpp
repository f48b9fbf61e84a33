#pragma once
// The proof-of-history tick handler's message to the BFT slot handler: one per new slot.
#include <cstddef>
#include <cstdint>

#include "runtime/channel.hpp"

namespace velta::vornic {

struct SlotTick {
  std::uint64_t slot = 0;
};

inline constexpr std::size_t kSlotTickChannelCapacity = 1000;

// The BFT slot handler owns the receiving end; the tick handler holds a shared handle to send.
using SlotTickChannel = runtime::Channel<SlotTick>;

}  // namespace velta::vornic
