#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velta {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;

}  // namespace velta
