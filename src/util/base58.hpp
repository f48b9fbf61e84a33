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
// The length base58_decode gives for `text`, found in linear time without decoding: the
// leading '1's plus the byte length of the number the other digits spell, read from their
// count and leading digits, and near a power of 256 from the number's residue modulo a
// prime. It can be one byte off only for a number that lies within a relative 10^-9 of a
// power of 256 yet differs from it by more than 2^60. Characters outside the alphabet fail
// as in base58_decode.
Result<std::size_t> base58_decoded_size(std::string_view text);
// Decodes to exactly out.size() bytes.
Status base58_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velta::util
