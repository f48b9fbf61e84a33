#pragma once
// The generic JSON value: objects keep one value per key (a later duplicate replaces the
// earlier one) in ascending byte order of their keys; numbers are 64-bit integers or
// floating point. Built from our own tokenizer so that depth, UTF-8 and number rules match
// the record readers.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/reader.hpp"
#include "util/bytes.hpp"

namespace velta::json {

using Value = nlohmann::json;

// Reads one value at the reader's position (no recursion).
JResult<Value> read_value(Reader& reader);
// The whole text must be one JSON value with only whitespace around it.
JResult<Value> parse_value(std::string_view text);
JResult<Value> parse_value(ByteView bytes);

}  // namespace velta::json
