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
  // The number in 32-bit limbs, least significant first, fed up to five digits at a time
  // (58^5 < 2^32). log(58) / log(2^32) < 0.184
  const std::size_t digits = text.size() - zeros;
  std::array<std::uint32_t, 24> small{};
  std::vector<std::uint32_t> large;
  const std::size_t capacity = digits * 184 / 1000 + 2;
  std::uint32_t* limbs = small.data();
  if (capacity > small.size()) {
    large.assign(capacity, 0);
    limbs = large.data();
  }
  std::size_t used = 0;
  for (std::size_t i = zeros; i < text.size();) {
    std::uint64_t multiplier = 1;
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < 5 && i < text.size(); ++k, ++i) {
      multiplier *= 58;
      carry = carry * 58 + static_cast<std::uint64_t>(kBase58Index[static_cast<unsigned char>(text[i])]);
    }
    for (std::size_t j = 0; j < used; ++j) {
      carry += multiplier * limbs[j];
      limbs[j] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    while (carry != 0) {
      limbs[used++] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
  }
  // Leading zero digits, then the number's big-endian bytes without leading zeros.
  std::size_t top = used == 0 ? 0 : (static_cast<std::size_t>(std::bit_width(limbs[used - 1])) + 7) / 8;
  Bytes out(zeros + (used == 0 ? 0 : (used - 1) * 4 + top), 0);
  std::size_t at = zeros;
  for (std::size_t j = used; j-- > 0;) {
    for (std::size_t b = (j + 1 == used ? top : 4); b-- > 0;) out[at++] = static_cast<std::uint8_t>(limbs[j] >> (8 * b));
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
