#include "util/hex.hpp"

#include <fmt/core.h>

namespace velta::util {
namespace {
constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    return Err(fmt::format("invalid hex length {}, expected {}", text.size(), out.size() * 2));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t bad = hi < 0 ? 2 * i : 2 * i + 1;
      return Err(fmt::format("invalid hex character at index {}", bad));
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err(fmt::format("odd hex length {}", text.size()));
  Bytes out(text.size() / 2);
  if (auto st = hex_decode_into(text, out); !st) return Err(std::move(st).error());
  return out;
}

}  // namespace velta::util
