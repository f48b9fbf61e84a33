#pragma once
// Unsigned 128-bit integers (amounts in tessel, token amounts, supply totals).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace velta {

using u128 = unsigned __int128;

using i128 = __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

// Plain decimal digits, as many as needed (up to 39).
inline std::string u128_to_string(u128 v) {
  char buf[40];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, end);
}

// Sum held at the type's largest value instead of wrapping.
constexpr u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Difference held at 0 instead of wrapping.
constexpr u128 saturating_sub(u128 a, u128 b) { return a < b ? 0 : a - b; }
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

// `a` moved by a signed change: held at the largest value going up and at 0 going down.
constexpr u128 saturating_add_signed(u128 a, i128 delta) {
  if (delta >= 0) return saturating_add(a, static_cast<u128>(delta));
  // The magnitude of the most negative value fits in u128.
  const u128 magnitude = static_cast<u128>(-(delta + 1)) + 1;
  return saturating_sub(a, magnitude);
}

// The sum, or nothing when it does not fit.
constexpr std::optional<u128> checked_add(u128 a, u128 b) {
  if (a > kU128Max - b) return std::nullopt;
  return a + b;
}

}  // namespace velta
