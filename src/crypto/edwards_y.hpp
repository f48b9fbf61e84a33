#pragma once
// Edwards25519 point decompression as the lenient key parsers need it: whether some curve
// point has the y-coordinate of a 32-byte compressed encoding. The low 255 bits are y, taken
// modulo the field prime (a y at or above the prime is not refused); the top bit (the sign
// of x) is not looked at. Small-order points pass: this checks form, not key strength.
#include <array>
#include <cstdint>

namespace velta::crypto {

// True when (y^2 - 1) / (d*y^2 + 1) is a square in GF(2^255 - 19), that is when the
// encoding decompresses.
bool edwards_y_decompresses(const std::array<std::uint8_t, 32>& encoded) noexcept;

}  // namespace velta::crypto
