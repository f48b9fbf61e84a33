#pragma once
#include <string_view>

#include "util/bytes.hpp"

namespace velta::util {

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(ByteView bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velta::util
