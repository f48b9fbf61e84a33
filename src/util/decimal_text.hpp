#pragma once
// Decimal text to an unsigned 128-bit number.
#include <optional>
#include <string_view>

#include "util/u128.hpp"

namespace velta::util {

// One optional "+", then one or more ASCII digits; none on any other character or overflow.
inline std::optional<u128> parse_u128_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (kU128Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace velta::util
