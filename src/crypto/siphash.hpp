#pragma once
// SipHash-1-3 (one compression round, three finalization rounds, 64-bit output)
// with a 128-bit key, bit-exact with the published algorithm.
#include <array>
#include <cstdint>

#include "util/bytes.hpp"

namespace velta::crypto {

using SipKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash13(const SipKey& key, ByteView data) noexcept;

}  // namespace velta::crypto
