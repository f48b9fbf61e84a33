#pragma once
// Cryptographically secure random bytes from the operating system's generator.
#include <array>
#include <cstdint>
#include <span>

namespace velta::crypto {

void random_bytes(std::span<std::uint8_t> out) noexcept;

template <std::size_t N>
std::array<std::uint8_t, N> random_array() noexcept {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace velta::crypto
