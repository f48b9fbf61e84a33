#pragma once
// UTF-8 validation with positional error texts: the byte index where the bad sequence
// starts and, for a sequence that is wrong rather than cut short, its length (the longest
// prefix that could have begun a valid character, 1 to 3 bytes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velta::codec {

struct Utf8Fault {
  std::size_t valid_up_to = 0;
  // 1..3 for an invalid sequence; 0 when the input ends inside a sequence.
  unsigned error_len = 0;

  std::string describe() const {
    if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
};

inline std::optional<Utf8Fault> find_utf8_fault(const std::uint8_t* s, std::size_t n) noexcept {
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    unsigned width = 0;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    if (width == 0) return Utf8Fault{start, 1};
    if (start + 1 >= n) return Utf8Fault{start, 0};
    const std::uint8_t b1 = s[start + 1];
    bool second_ok = false;
    switch (width) {
      case 2: second_ok = cont(b1); break;
      case 3:
        second_ok = (b == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && cont(b1)) ||
                    (b == 0xED && b1 >= 0x80 && b1 <= 0x9F) || (b >= 0xEE && cont(b1));
        break;
      default:
        second_ok = (b == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && cont(b1)) ||
                    (b == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
        break;
    }
    if (!second_ok) return Utf8Fault{start, 1};
    for (unsigned k = 2; k < width; ++k) {
      if (start + k >= n) return Utf8Fault{start, 0};
      if (!cont(s[start + k])) return Utf8Fault{start, k};
    }
    i = start + width;
  }
  return std::nullopt;
}

}  // namespace velta::codec
