#pragma once
// Hexadecimal text: written lowercase, read in either case.
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::util {

std::string hex_encode(ByteView data);
// Accepts an even number of hex digits, either case, no prefix.
Result<Bytes> hex_decode(std::string_view text);
// Decodes exactly out.size() bytes (2 * size digits).
Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velta::util
