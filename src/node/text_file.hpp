#pragma once
#include "util/utf8.hpp"
// Whole-file reading of configuration text.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velta::node {

using util::is_valid_utf8;

// The whole file as UTF-8 text. Errors: the system's text ("No such file or directory (os
// error 2)"), or "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::string& path);

}  // namespace velta::node
