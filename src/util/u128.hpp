#pragma once
// Unsigned 128-bit integers (amounts in tessel, token amounts, supply totals).
#include <cstdint>

namespace velta {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

}  // namespace velta
