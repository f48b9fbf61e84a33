#pragma once
#include <cstddef>
#include <string_view>

#include "util/bytes.hpp"

namespace velta::util {

// Length of the well-formed UTF-8 sequence that starts at text[i] (a byte of 0x80 or
// more), or 0 when none starts there: no overlong forms, surrogates or code points above
// U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(ByteView bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The first n characters of well-formed UTF-8 text (the whole text when shorter).
std::string_view char_prefix(std::string_view text, std::size_t n);

}  // namespace velta::util
