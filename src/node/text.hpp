#pragma once
// Small text helpers of the configuration code.

#include <string>
#include <string_view>

namespace velta::node {

// Removes leading and trailing Unicode white space (the White_Space property: ASCII
// tab..carriage return and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Input that is not valid UTF-8 at an end is left there.
std::string_view trim_unicode_whitespace(std::string_view text);

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velta::node
