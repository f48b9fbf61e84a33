#pragma once
// Whether 32 bytes are a valid compressed Edwards25519 point, decoded as RFC 8032
// section 5.1.3 does: y below p = 2^255 - 19, x recovered from
// x^2 = (y^2 - 1) / (d y^2 + 1), and x = 0 with the sign bit set refused. Small-order
// points are valid points. Used by the decoders of records that carry Ed25519 keys.
#include <array>
#include <cstdint>

namespace velta::codec {
namespace ed25519_detail {

using u128 = unsigned __int128;
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

// Field element mod p in five 51-bit limbs (limbs may carry a few extra bits).
struct Fe {
  std::uint64_t l[5];
};

inline Fe carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    std::uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
      a.l[i] += c;
      c = a.l[i] >> 51;
      a.l[i] &= kMask;
    }
    a.l[0] += c * 19;
  }
  return a;
}

inline Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.l[i] = a.l[i] + b.l[i];
  return carry(r);
}

// a - b computed as a + 4p - b; inputs carried (limbs below 2^52).
inline Fe sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t four_p0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t four_pi = 4 * kMask;
  Fe r;
  r.l[0] = a.l[0] + four_p0 - b.l[0];
  for (int i = 1; i < 5; ++i) r.l[i] = a.l[i] + four_pi - b.l[i];
  return carry(r);
}

inline Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1 = b.l[1] * 19, b2 = b.l[2] * 19, b3 = b.l[3] * 19, b4 = b.l[4] * 19;
  const auto m = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
  u128 t0 = m(a.l[0], b.l[0]) + m(a.l[1], b4) + m(a.l[2], b3) + m(a.l[3], b2) + m(a.l[4], b1);
  u128 t1 = m(a.l[0], b.l[1]) + m(a.l[1], b.l[0]) + m(a.l[2], b4) + m(a.l[3], b3) + m(a.l[4], b2);
  u128 t2 = m(a.l[0], b.l[2]) + m(a.l[1], b.l[1]) + m(a.l[2], b.l[0]) + m(a.l[3], b4) + m(a.l[4], b3);
  u128 t3 = m(a.l[0], b.l[3]) + m(a.l[1], b.l[2]) + m(a.l[2], b.l[1]) + m(a.l[3], b.l[0]) + m(a.l[4], b4);
  u128 t4 = m(a.l[0], b.l[4]) + m(a.l[1], b.l[3]) + m(a.l[2], b.l[2]) + m(a.l[3], b.l[1]) + m(a.l[4], b.l[0]);
  Fe r;
  t1 += t0 >> 51;
  r.l[0] = static_cast<std::uint64_t>(t0) & kMask;
  t2 += t1 >> 51;
  r.l[1] = static_cast<std::uint64_t>(t1) & kMask;
  t3 += t2 >> 51;
  r.l[2] = static_cast<std::uint64_t>(t2) & kMask;
  t4 += t3 >> 51;
  r.l[3] = static_cast<std::uint64_t>(t3) & kMask;
  r.l[4] = static_cast<std::uint64_t>(t4) & kMask;
  r.l[0] += static_cast<std::uint64_t>(t4 >> 51) * 19;
  return carry(r);
}

inline Fe from_u64(std::uint64_t v) { return carry(Fe{{v & kMask, v >> 51, 0, 0, 0}}); }

// The exponent is given as four 64-bit words, least significant first.
inline Fe pow(const Fe& base, const std::array<std::uint64_t, 4>& e) {
  Fe r = from_u64(1);
  for (int w = 3; w >= 0; --w) {
    for (int bit = 63; bit >= 0; --bit) {
      r = mul(r, r);
      if ((e[w] >> bit) & 1) r = mul(r, base);
    }
  }
  return r;
}

// Fully reduced limbs, for comparison.
inline Fe canonical(Fe a) {
  a = carry(a);
  std::uint64_t q = (a.l[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.l[i] + q) >> 51;
  a.l[0] += 19 * q;
  std::uint64_t c = 0;
  for (int i = 0; i < 5; ++i) {
    a.l[i] += c;
    c = a.l[i] >> 51;
    a.l[i] &= kMask;
  }
  return a;
}

inline bool equal(const Fe& a, const Fe& b) {
  const Fe x = canonical(a), y = canonical(b);
  for (int i = 0; i < 5; ++i) {
    if (x.l[i] != y.l[i]) return false;
  }
  return true;
}

inline bool is_zero(const Fe& a) { return equal(a, from_u64(0)); }

inline Fe neg(const Fe& a) { return sub(from_u64(0), a); }

// p - 2 (inversion), (p - 5) / 8 (square root candidate), (p - 1) / 4 (sqrt(-1)).
constexpr std::array<std::uint64_t, 4> kPMinus2 = {0xFFFFFFFFFFFFFFEBull, ~0ull, ~0ull, 0x7FFFFFFFFFFFFFFFull};
constexpr std::array<std::uint64_t, 4> kPMinus5Div8 = {0xFFFFFFFFFFFFFFFDull, ~0ull, ~0ull, 0x0FFFFFFFFFFFFFFFull};
constexpr std::array<std::uint64_t, 4> kPMinus1Div4 = {0xFFFFFFFFFFFFFFFBull, ~0ull, ~0ull, 0x1FFFFFFFFFFFFFFFull};

// d = -121665 / 121666 mod p.
inline const Fe& curve_d() {
  static const Fe d = mul(neg(from_u64(121665)), pow(from_u64(121666), kPMinus2));
  return d;
}
inline const Fe& sqrt_minus_one() {
  static const Fe s = pow(from_u64(2), kPMinus1Div4);
  return s;
}

}  // namespace ed25519_detail

inline bool ed25519_point_is_valid(const std::array<std::uint8_t, 32>& bytes) {
  using namespace ed25519_detail;
  std::uint64_t w[4] = {};
  for (int i = 0; i < 32; ++i) w[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
  const bool x_sign = (w[3] >> 63) != 0;
  w[3] &= 0x7FFFFFFFFFFFFFFFull;
  // y must be below p: refuse 2^255 - 19 .. 2^255 - 1.
  if (w[3] == 0x7FFFFFFFFFFFFFFFull && w[2] == ~0ull && w[1] == ~0ull && w[0] >= 0xFFFFFFFFFFFFFFEDull) return false;
  const Fe y{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask, ((w[1] >> 38) | (w[2] << 26)) & kMask,
              ((w[2] >> 25) | (w[3] << 39)) & kMask, (w[3] >> 12) & kMask}};
  const Fe yy = mul(y, y);
  const Fe u = sub(yy, from_u64(1));
  const Fe v = add(mul(curve_d(), yy), from_u64(1));
  // x = u v^3 (u v^7)^((p-5)/8)
  const Fe v3 = mul(mul(v, v), v);
  const Fe v7 = mul(mul(v3, v3), v);
  Fe x = mul(mul(u, v3), pow(mul(u, v7), kPMinus5Div8));
  const Fe vxx = mul(v, mul(x, x));
  if (!equal(vxx, u)) {
    if (!equal(vxx, neg(u))) return false;
    x = mul(x, sqrt_minus_one());
  }
  if (is_zero(x) && x_sign) return false;
  return true;
}

}  // namespace velta::codec
