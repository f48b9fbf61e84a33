#pragma once
// Small text helpers of the genesis module.
#include <string_view>

namespace velta::genesis {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace velta::genesis
