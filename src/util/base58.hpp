#pragma once
// Base58 text with the Bitcoin alphabet (no checksum).
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::util {

// Longest text base58_decode accepts by default: enough for 64-byte keys and signatures.
inline constexpr std::size_t kBase58DefaultMaxText = 128;

std::string base58_encode(ByteView data);
// Refuses characters outside the alphabet and texts longer than max_text before any
// quadratic work.
Result<Bytes> base58_decode(std::string_view text, std::size_t max_text = kBase58DefaultMaxText);
// Decodes to exactly out.size() bytes.
Status base58_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velta::util
