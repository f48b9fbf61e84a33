#pragma once
// 256-bit unsigned machine word: four 64-bit limbs, least significant first. Signed
// operations read it as two's complement.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace velta::evm {

struct Word {
  std::array<std::uint64_t, 4> w{};

  constexpr Word() = default;
  constexpr Word(std::uint64_t v) : w{v, 0, 0, 0} {}  // NOLINT: implicit from small values
  constexpr Word(std::uint64_t l0, std::uint64_t l1, std::uint64_t l2, std::uint64_t l3) : w{l0, l1, l2, l3} {}

  // Big-endian bytes, right-aligned; n at most 32.
  static Word from_be(const std::uint8_t* p, std::size_t n) noexcept;
  static Word from_be32(const std::array<std::uint8_t, 32>& b) noexcept { return from_be(b.data(), 32); }
  void to_be(std::uint8_t* out32) const noexcept;
  std::array<std::uint8_t, 32> to_be32() const noexcept {
    std::array<std::uint8_t, 32> out{};
    to_be(out.data());
    return out;
  }

  constexpr bool is_zero() const noexcept { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  constexpr bool fits_u64() const noexcept { return (w[1] | w[2] | w[3]) == 0; }
  constexpr bool negative() const noexcept { return (w[3] >> 63) != 0; }
  // Number of significant bytes (0 for zero).
  unsigned byte_length() const noexcept;
  unsigned bit_length() const noexcept;

  friend constexpr bool operator==(const Word&, const Word&) = default;
};

constexpr bool lt(const Word& a, const Word& b) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  }
  return false;
}
constexpr bool slt(const Word& a, const Word& b) noexcept {
  bool an = a.negative(), bn = b.negative();
  if (an != bn) return an;
  return lt(a, b);
}
inline bool operator<(const Word& a, const Word& b) noexcept { return lt(a, b); }

inline Word add(const Word& a, const Word& b) noexcept {
  Word r;
  unsigned long long c = 0;
  c = __builtin_add_overflow(a.w[0], b.w[0], &r.w[0]);
  for (int i = 1; i < 4; ++i) {
    std::uint64_t t;
    unsigned long long c1 = __builtin_add_overflow(a.w[i], b.w[i], &t);
    unsigned long long c2 = __builtin_add_overflow(t, c, &r.w[i]);
    c = c1 | c2;
  }
  return r;
}
inline Word sub(const Word& a, const Word& b) noexcept {
  Word r;
  unsigned long long c = 0;
  c = __builtin_sub_overflow(a.w[0], b.w[0], &r.w[0]);
  for (int i = 1; i < 4; ++i) {
    std::uint64_t t;
    unsigned long long c1 = __builtin_sub_overflow(a.w[i], b.w[i], &t);
    unsigned long long c2 = __builtin_sub_overflow(t, c, &r.w[i]);
    c = c1 | c2;
  }
  return r;
}
inline Word mul(const Word& a, const Word& b) noexcept {
  Word r;
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 carry = 0;
    for (int j = 0; i + j < 4; ++j) {
      unsigned __int128 t = static_cast<unsigned __int128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
      r.w[i + j] = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
  }
  return r;
}
inline Word bit_and(const Word& a, const Word& b) noexcept {
  return {a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]};
}
inline Word bit_or(const Word& a, const Word& b) noexcept {
  return {a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]};
}
inline Word bit_xor(const Word& a, const Word& b) noexcept {
  return {a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]};
}
inline Word bit_not(const Word& a) noexcept { return {~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]}; }
inline Word negate(const Word& a) noexcept { return sub(Word{}, a); }

Word div(const Word& a, const Word& b) noexcept;   // 0 when b is 0
Word mod(const Word& a, const Word& b) noexcept;   // 0 when b is 0
Word sdiv(const Word& a, const Word& b) noexcept;  // truncates toward zero
Word smod(const Word& a, const Word& b) noexcept;  // sign of a
Word addmod(const Word& a, const Word& b, const Word& m) noexcept;
Word mulmod(const Word& a, const Word& b, const Word& m) noexcept;
Word exp(const Word& base, const Word& exponent) noexcept;
Word signextend(const Word& byte_index, const Word& x) noexcept;
Word byte_at(const Word& index, const Word& x) noexcept;  // BYTE: index 0 is the most significant
Word shl(const Word& shift, const Word& x) noexcept;
Word shr(const Word& shift, const Word& x) noexcept;
Word sar(const Word& shift, const Word& x) noexcept;

// Divides a number of `m` limbs by one of `n` limbs (top limb non-zero, n <= m <= 8):
// `q` gets m - n + 1 limbs, `r` gets n limbs.
void divmod_limbs(const std::uint64_t* u, int m, const std::uint64_t* v, int n, std::uint64_t* q,
                  std::uint64_t* r) noexcept;

struct WordHash {
  std::size_t operator()(const Word& x) const noexcept {
    return static_cast<std::size_t>(x.w[0] ^ (x.w[1] * 0x9e3779b97f4a7c15ULL) ^ (x.w[2] >> 7) ^ (x.w[3] << 3));
  }
};

}  // namespace velta::evm
