#pragma once
// Whole-file reading of configuration text.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velta::node {

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The whole file as UTF-8 text. Errors: the system's text ("No such file or directory (os
// error 2)"), or "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::string& path);

}  // namespace velta::node
