#pragma once
#include <string>
#include <string_view>

namespace velta::util {

// The text in double quotes with quotes, backslashes and control characters escaped
// ("\n", "\u{1b}"), as error messages show a value.
std::string debug_quote(std::string_view text);

}  // namespace velta::util
