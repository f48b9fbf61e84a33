#include "util/base58.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <fmt/core.h>

namespace velta::util {
namespace {
constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_base58_index() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase58Index = make_base58_index();

Status check_base58_alphabet(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kBase58Index[static_cast<unsigned char>(text[i])] < 0) {
      return Err(fmt::format("invalid base58 character at index {}", i));
    }
  }
  return {};
}
}  // namespace

std::string base58_encode(ByteView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38
  std::vector<std::uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    std::size_t j = 0;
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  for (std::size_t i = digits.size() - used; i < digits.size(); ++i) out.push_back(kBase58Alphabet[digits[i]]);
  return out;
}

Result<Bytes> base58_decode(std::string_view text, std::size_t max_text) {
  if (text.size() > max_text) {
    return Err(fmt::format("base58 text too long: {} characters, at most {}", text.size(), max_text));
  }
  if (auto st = check_base58_alphabet(text); !st) return Err(std::move(st).error());
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // The number in 32-bit limbs, least significant first, taking up to five digits per step
  // (58^5 < 2^32). log(58) / log(2^32) < 0.184
  std::vector<std::uint32_t> limbs((text.size() - zeros) * 184 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < text.size();) {
    std::uint64_t scale = 1;
    std::uint64_t carry = 0;
    for (std::size_t n = 0; n < 5 && i < text.size(); ++n, ++i) {
      scale *= 58;
      carry = carry * 58 + static_cast<std::uint64_t>(kBase58Index[static_cast<unsigned char>(text[i])]);
    }
    for (std::size_t j = 0; j < used; ++j) {
      carry += scale * limbs[j];
      limbs[j] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    while (carry != 0) {
      limbs[used++] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
  }
  // Leading '1's are zero bytes; the number follows in big-endian order without leading zeros.
  Bytes out(zeros, 0);
  out.reserve(zeros + used * 4);
  bool started = false;
  for (std::size_t j = used; j-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(limbs[j] >> shift);
      if (!started && byte == 0) continue;
      started = true;
      out.push_back(byte);
    }
  }
  return out;
}

Result<std::size_t> base58_decoded_size(std::string_view text) {
  if (auto st = check_base58_alphabet(text); !st) return Err(std::move(st).error());
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  const std::string_view number = text.substr(zeros);
  if (number.empty()) return zeros;
  auto digit = [&](std::size_t i) {
    return static_cast<std::uint64_t>(kBase58Index[static_cast<unsigned char>(number[i])]);
  };

  // The first (at most 10) digits, D, fit 64 bits; with k digits after them the number N
  // lies in [D * 58^k, (D + 1) * 58^k).
  const std::size_t lead = std::min<std::size_t>(number.size(), 10);
  std::uint64_t d = 0;
  for (std::size_t i = 0; i < lead; ++i) d = d * 58 + digit(i);
  if (lead == number.size()) return zeros + (static_cast<std::size_t>(std::bit_width(d)) + 7) / 8;
  const auto k = static_cast<long double>(number.size() - lead);
  const long double low = std::log2(static_cast<long double>(d)) + k * std::log2(58.0L);
  const long double high = std::log2(static_cast<long double>(d) + 1) + k * std::log2(58.0L);
  // Bit boundaries of whole bytes that the range (widened by the rounding of the logarithms)
  // could cross.
  constexpr long double kMargin = 1e-9L;
  const auto boundary = static_cast<std::uint64_t>(std::ceil((low - kMargin) / 8)) * 8;
  if (static_cast<long double>(boundary) > high + kMargin) {
    return zeros + static_cast<std::size_t>(std::floor(low / 8)) + 1;
  }
  // N is within a hair of 2^boundary: the sign of N - 2^boundary, read from its residue
  // modulo the prime 2^61 - 1, settles it whenever the two differ by less than 2^60 (as
  // for byte strings like ff..ff or 01 00..00).
  constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
  std::uint64_t residue = 0;
  for (std::size_t i = 0; i < number.size(); ++i) {
    residue = static_cast<std::uint64_t>((static_cast<unsigned __int128>(residue) * 58 + digit(i)) % kPrime);
  }
  const std::uint64_t power = std::uint64_t{1} << (boundary % 61);  // 2^boundary mod 2^61 - 1
  const std::uint64_t difference = (residue + kPrime - power) % kPrime;
  const bool at_or_above = difference < kPrime / 2;
  return zeros + static_cast<std::size_t>(boundary / 8) + (at_or_above ? 1 : 0);
}

Status base58_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // A base58 text of n bytes has at most ceil(n * 1.37) + 1 characters.
  auto decoded = base58_decode(text, out.size() * 2 + 2);
  if (!decoded) return Err(std::move(decoded).error());
  if (decoded->size() != out.size()) {
    return Err(fmt::format("invalid base58 length {}, expected {} bytes", decoded->size(), out.size()));
  }
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return {};
}

}  // namespace velta::util
