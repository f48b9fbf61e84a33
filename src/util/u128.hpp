#pragma once
// Unsigned 128-bit integers (amounts in tessel, token amounts, supply totals).
#include <cstdint>
#include <string>

namespace velta {

using u128 = unsigned __int128;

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

}  // namespace velta
