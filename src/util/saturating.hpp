#pragma once
// Unsigned arithmetic that stops at the type's largest value instead of wrapping.
#include <cstdint>
#include <limits>

namespace velta::util {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace velta::util
