#include "crypto/bls12_381/bls12_381.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <set>

#include "crypto/hash.hpp"

namespace velta::crypto::bls {

struct PublicKeyAccess;

namespace bls_field {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kP[6] = {0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL, 0x6730d2a0f6b0f624ULL,
                       0x64774b84f38512bfULL, 0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
constexpr u64 kPInv = 0x89f3fffcfffcfffdULL;  // -p^-1 mod 2^64
constexpr u64 kOne[6] = {0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL,
                         0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL};
constexpr u64 kR2[6] = {0xf4df1f341c341746ULL, 0x0a76e6a609d104f1ULL, 0x8de5476c4c95b6d5ULL,
                        0x67eb88a9939d83c0ULL, 0x9a793e85b519952dULL, 0x11988fe592cae3aaULL};
// Order of the groups.
constexpr u64 kR[4] = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL,
                       0x73eda753299d7d48ULL};
// |x| of the curve parameter x = -0xd201000000010000.
constexpr u64 kX = 0xd201000000010000ULL;

struct Fp {
  u64 l[6];
};

inline bool geq_p(const u64 a[6]) {
  for (int i = 5; i >= 0; --i) {
    if (a[i] != kP[i]) return a[i] > kP[i];
  }
  return true;
}

inline void sub_p(u64 a[6]) {
  u64 borrow = 0;
  for (int i = 0; i < 6; ++i) {
    u128 d = static_cast<u128>(a[i]) - kP[i] - borrow;
    a[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
}

inline Fp mul(const Fp& a, const Fp& b) {
  u64 t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    u128 c = 0;
    for (int j = 0; j < 6; ++j) {
      c += static_cast<u128>(a.l[j]) * b.l[i] + t[j];
      t[j] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[6];
    t[6] = static_cast<u64>(c);
    t[7] = static_cast<u64>(c >> 64);
    const u64 m = t[0] * kPInv;
    c = static_cast<u128>(m) * kP[0] + t[0];
    c >>= 64;
    for (int j = 1; j < 6; ++j) {
      c += static_cast<u128>(m) * kP[j] + t[j];
      t[j - 1] = static_cast<u64>(c);
      c >>= 64;
    }
    c += t[6];
    t[5] = static_cast<u64>(c);
    t[6] = t[7] + static_cast<u64>(c >> 64);
  }
  Fp r;
  std::memcpy(r.l, t, sizeof r.l);
  if (t[6] != 0 || geq_p(r.l)) sub_p(r.l);
  return r;
}

inline Fp add(const Fp& a, const Fp& b) {
  Fp r;
  u64 carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 s = static_cast<u128>(a.l[i]) + b.l[i] + carry;
    r.l[i] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
  if (geq_p(r.l)) sub_p(r.l);
  return r;
}

inline Fp sub(const Fp& a, const Fp& b) {
  Fp r;
  u64 borrow = 0;
  for (int i = 0; i < 6; ++i) {
    u128 d = static_cast<u128>(a.l[i]) - b.l[i] - borrow;
    r.l[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  if (borrow) {
    u64 carry = 0;
    for (int i = 0; i < 6; ++i) {
      u128 s = static_cast<u128>(r.l[i]) + kP[i] + carry;
      r.l[i] = static_cast<u64>(s);
      carry = static_cast<u64>(s >> 64);
    }
  }
  return r;
}

inline bool is_zero(const Fp& a) {
  u64 acc = 0;
  for (u64 v : a.l) acc |= v;
  return acc == 0;
}
inline bool operator==(const Fp& a, const Fp& b) { return std::memcmp(a.l, b.l, sizeof a.l) == 0; }
inline Fp operator+(const Fp& a, const Fp& b) { return add(a, b); }
inline Fp operator-(const Fp& a, const Fp& b) { return sub(a, b); }
inline Fp operator*(const Fp& a, const Fp& b) { return mul(a, b); }
inline Fp operator-(const Fp& a) { return sub(Fp{}, a); }
inline Fp sqr(const Fp& a) { return mul(a, a); }
inline Fp fp_zero() { return Fp{}; }
inline Fp fp_one() {
  Fp r;
  std::memcpy(r.l, kOne, sizeof r.l);
  return r;
}

// Big integers as little-endian limbs, for exponents and scalars.
using Limbs = std::vector<u64>;

inline bool bit(const Limbs& e, std::size_t i) { return i / 64 < e.size() && ((e[i / 64] >> (i % 64)) & 1); }
inline std::size_t bit_length(const Limbs& e) {
  for (std::size_t i = e.size(); i-- > 0;) {
    if (e[i] != 0) return i * 64 + 64 - static_cast<std::size_t>(__builtin_clzll(e[i]));
  }
  return 0;
}

template <class F>
F pow_vartime(const F& a, const Limbs& e, const F& one) {
  F r = one;
  for (std::size_t i = bit_length(e); i-- > 0;) {
    r = sqr(r);
    if (bit(e, i)) r = r * a;
  }
  return r;
}

inline Limbs limbs_of_p() { return Limbs(kP, kP + 6); }
inline Limbs add_small(Limbs a, u64 v) {
  for (auto& x : a) {
    u128 s = static_cast<u128>(x) + v;
    x = static_cast<u64>(s);
    v = static_cast<u64>(s >> 64);
  }
  if (v) a.push_back(v);
  return a;
}
inline Limbs sub_small(Limbs a, u64 v) {
  for (auto& x : a) {
    u64 nx = x - v;
    v = x < v ? 1 : 0;
    x = nx;
  }
  return a;
}
inline Limbs div_small(Limbs a, u64 d) {
  u128 rem = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    u128 cur = (rem << 64) | a[i];
    a[i] = static_cast<u64>(cur / d);
    rem = cur % d;
  }
  return a;
}

inline Limbs limbs_from_hex(std::string_view hex) {
  Limbs out((hex.size() * 4 + 63) / 64, 0);
  std::size_t pos = 0;
  for (std::size_t i = hex.size(); i-- > 0; ++pos) {
    char c = hex[i];
    u64 v = (c >= '0' && c <= '9') ? u64(c - '0') : (c >= 'a' && c <= 'f') ? u64(c - 'a' + 10) : u64(c - 'A' + 10);
    out[pos / 16] |= v << (4 * (pos % 16));
  }
  return out;
}

// Canonical integer below p to Montgomery form.
inline Fp to_mont(const u64 raw[6]) {
  Fp a;
  std::memcpy(a.l, raw, sizeof a.l);
  Fp r2;
  std::memcpy(r2.l, kR2, sizeof r2.l);
  return mul(a, r2);
}
inline void from_mont(const Fp& a, u64 out[6]) {
  Fp one{{1, 0, 0, 0, 0, 0}};
  Fp r = mul(a, one);
  std::memcpy(out, r.l, sizeof r.l);
}
inline Fp fp_from_hex(std::string_view hex) {
  Limbs l = limbs_from_hex(hex);
  l.resize(6, 0);
  return to_mont(l.data());
}

inline void be_to_limbs(const std::uint8_t* in, u64 out[6]) {
  for (int i = 0; i < 6; ++i) {
    u64 v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | in[(5 - i) * 8 + j];
    out[i] = v;
  }
}
inline void limbs_to_be(const u64 in[6], std::uint8_t* out) {
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 8; ++j) out[(5 - i) * 8 + j] = static_cast<std::uint8_t>(in[i] >> (56 - 8 * j));
  }
}

// 48 big-endian bytes; nothing when the value is not below p.
inline std::optional<Fp> fp_from_bytes(const std::uint8_t* in) {
  u64 raw[6];
  be_to_limbs(in, raw);
  if (geq_p(raw)) return std::nullopt;
  return to_mont(raw);
}
inline void fp_to_bytes(const Fp& a, std::uint8_t* out) {
  u64 raw[6];
  from_mont(a, raw);
  limbs_to_be(raw, out);
}

// 64 big-endian bytes reduced modulo p.
inline Fp fp_from_wide(const std::uint8_t* in) {
  std::uint8_t hi[48] = {};
  std::memcpy(hi + 32, in, 16);
  u64 hi_raw[6], lo_raw[6];
  be_to_limbs(hi, hi_raw);
  be_to_limbs(in + 16, lo_raw);
  Fp r2;
  std::memcpy(r2.l, kR2, sizeof r2.l);
  Fp lo, h;
  std::memcpy(lo.l, lo_raw, sizeof lo.l);
  std::memcpy(h.l, hi_raw, sizeof h.l);
  // mul accepts a first factor below 2^384 and returns a reduced value.
  return mul(lo, r2) + mul(mul(h, r2), r2);
}

struct FieldConsts {
  Limbs p_minus_2, sqrt_exp, half_p;  // p - 2, (p + 1) / 4, (p - 1) / 2
  FieldConsts() {
    Limbs p = limbs_of_p();
    p_minus_2 = sub_small(p, 2);
    sqrt_exp = div_small(add_small(p, 1), 4);
    half_p = div_small(sub_small(p, 1), 2);
  }
};
inline const FieldConsts& field_consts() {
  static const FieldConsts c;
  return c;
}

inline Fp inv(const Fp& a) { return pow_vartime(a, field_consts().p_minus_2, fp_one()); }
inline std::optional<Fp> sqrt(const Fp& a) {
  Fp r = pow_vartime(a, field_consts().sqrt_exp, fp_one());
  if (!(sqr(r) == a)) return std::nullopt;
  return r;
}
// Canonical value above (p - 1) / 2.
inline bool is_larger(const Fp& a) {
  u64 raw[6];
  from_mont(a, raw);
  const Limbs& h = field_consts().half_p;
  for (int i = 5; i >= 0; --i) {
    if (raw[i] != h[i]) return raw[i] > h[i];
  }
  return false;
}
inline bool sgn0(const Fp& a) {
  u64 raw[6];
  from_mont(a, raw);
  return raw[0] & 1;
}

// Fp2 = Fp[i] / (i^2 + 1).
struct Fp2 {
  Fp c0, c1;
};
inline Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
inline Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
inline Fp2 operator-(const Fp2& a) { return {-a.c0, -a.c1}; }
inline Fp2 operator*(const Fp2& a, const Fp2& b) {
  Fp t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
  return {t0 - t1, (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
}
inline Fp2 operator*(const Fp2& a, const Fp& b) { return {a.c0 * b, a.c1 * b}; }
inline Fp2 sqr(const Fp2& a) {
  Fp t = a.c0 * a.c1;
  return {(a.c0 + a.c1) * (a.c0 - a.c1), t + t};
}
inline bool operator==(const Fp2& a, const Fp2& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
inline bool is_zero(const Fp2& a) { return is_zero(a.c0) && is_zero(a.c1); }
inline Fp2 fp2_zero() { return {fp_zero(), fp_zero()}; }
inline Fp2 fp2_one() { return {fp_one(), fp_zero()}; }
inline Fp2 conj(const Fp2& a) { return {a.c0, -a.c1}; }
inline Fp2 inv(const Fp2& a) {
  Fp t = inv(sqr(a.c0) + sqr(a.c1));
  return {a.c0 * t, -(a.c1 * t)};
}
// Multiplication by xi = 1 + i.
inline Fp2 mul_xi(const Fp2& a) { return {a.c0 - a.c1, a.c0 + a.c1}; }
inline std::optional<Fp2> sqrt(const Fp2& a) {
  if (is_zero(a.c1)) {
    if (auto r = sqrt(a.c0)) return Fp2{*r, fp_zero()};
    if (auto r = sqrt(-a.c0)) return Fp2{fp_zero(), *r};
    return std::nullopt;
  }
  auto n = sqrt(sqr(a.c0) + sqr(a.c1));
  if (!n) return std::nullopt;
  Fp half = inv(fp_one() + fp_one());
  for (const Fp& s : {*n, -*n}) {
    Fp d = (a.c0 + s) * half;
    auto x0 = sqrt(d);
    if (!x0 || is_zero(*x0)) continue;
    Fp2 r{*x0, a.c1 * inv(*x0 + *x0)};
    if (sqr(r) == a) return r;
  }
  return std::nullopt;
}
inline bool is_larger(const Fp2& a) {
  if (!is_zero(a.c1)) return is_larger(a.c1);
  return is_larger(a.c0);
}
inline bool sgn0(const Fp2& a) { return sgn0(a.c0) || (is_zero(a.c0) && sgn0(a.c1)); }
inline Fp2 fp2_from_hex(std::string_view c0, std::string_view c1) { return {fp_from_hex(c0), fp_from_hex(c1)}; }

// Fp6 = Fp2[v] / (v^3 - xi).
struct Fp6 {
  Fp2 a0, a1, a2;
};
inline Fp6 operator+(const Fp6& a, const Fp6& b) { return {a.a0 + b.a0, a.a1 + b.a1, a.a2 + b.a2}; }
inline Fp6 operator-(const Fp6& a, const Fp6& b) { return {a.a0 - b.a0, a.a1 - b.a1, a.a2 - b.a2}; }
inline Fp6 operator-(const Fp6& a) { return {-a.a0, -a.a1, -a.a2}; }
inline Fp6 operator*(const Fp6& a, const Fp6& b) {
  Fp2 t0 = a.a0 * b.a0, t1 = a.a1 * b.a1, t2 = a.a2 * b.a2;
  Fp2 c0 = mul_xi((a.a1 + a.a2) * (b.a1 + b.a2) - t1 - t2) + t0;
  Fp2 c1 = (a.a0 + a.a1) * (b.a0 + b.a1) - t0 - t1 + mul_xi(t2);
  Fp2 c2 = (a.a0 + a.a2) * (b.a0 + b.a2) - t0 - t2 + t1;
  return {c0, c1, c2};
}
inline Fp6 mul_v(const Fp6& a) { return {mul_xi(a.a2), a.a0, a.a1}; }
inline Fp6 inv(const Fp6& a) {
  Fp2 t0 = sqr(a.a0) - mul_xi(a.a1 * a.a2);
  Fp2 t1 = mul_xi(sqr(a.a2)) - a.a0 * a.a1;
  Fp2 t2 = sqr(a.a1) - a.a0 * a.a2;
  Fp2 d = inv(a.a0 * t0 + mul_xi(a.a2 * t1) + mul_xi(a.a1 * t2));
  return {t0 * d, t1 * d, t2 * d};
}

// Fp12 = Fp6[w] / (w^2 - v); w^6 = xi.
struct Fp12 {
  Fp6 c0, c1;
};
inline Fp12 operator*(const Fp12& a, const Fp12& b) {
  Fp6 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
  return {t0 + mul_v(t1), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
}
inline Fp12 sqr(const Fp12& a) { return a * a; }
inline Fp12 conj(const Fp12& a) { return {a.c0, -a.c1}; }
inline Fp12 inv(const Fp12& a) {
  Fp6 d = inv(a.c0 * a.c0 - mul_v(a.c1 * a.c1));
  return {a.c0 * d, -(a.c1 * d)};
}
inline Fp12 fp12_one() { return {{fp2_one(), fp2_zero(), fp2_zero()}, {fp2_zero(), fp2_zero(), fp2_zero()}}; }
inline bool operator==(const Fp12& a, const Fp12& b) {
  return a.c0.a0 == b.c0.a0 && a.c0.a1 == b.c0.a1 && a.c0.a2 == b.c0.a2 && a.c1.a0 == b.c1.a0 &&
         a.c1.a1 == b.c1.a1 && a.c1.a2 == b.c1.a2;
}

// Curve points in Jacobian coordinates over Fp (G1) or Fp2 (G2); z = 0 is the identity.
template <class F>
struct Jac {
  F x, y, z;
};
template <class F>
struct Affine {
  F x, y;
  bool infinity = false;
};

template <class F>
F field_one();
template <>
inline Fp field_one<Fp>() {
  return fp_one();
}
template <>
inline Fp2 field_one<Fp2>() {
  return fp2_one();
}

template <class F>
Jac<F> identity() {
  return {field_one<F>(), field_one<F>(), F{}};
}
template <class F>
Jac<F> from_affine(const Affine<F>& a) {
  if (a.infinity) return identity<F>();
  return {a.x, a.y, field_one<F>()};
}
template <class F>
bool is_identity(const Jac<F>& p) {
  return is_zero(p.z);
}

template <class F>
Jac<F> dbl(const Jac<F>& p) {
  if (is_zero(p.z) || is_zero(p.y)) return identity<F>();
  F a = sqr(p.x), b = sqr(p.y), c = sqr(b);
  F d = sqr(p.x + b) - a - c;
  d = d + d;
  F e = a + a + a;
  F f = sqr(e);
  Jac<F> r;
  r.x = f - d - d;
  F c8 = c + c;
  c8 = c8 + c8;
  c8 = c8 + c8;
  r.y = e * (d - r.x) - c8;
  F yz = p.y * p.z;
  r.z = yz + yz;
  return r;
}

template <class F>
Jac<F> add(const Jac<F>& p, const Jac<F>& q) {
  if (is_zero(p.z)) return q;
  if (is_zero(q.z)) return p;
  F z1z1 = sqr(p.z), z2z2 = sqr(q.z);
  F u1 = p.x * z2z2, u2 = q.x * z1z1;
  F s1 = p.y * q.z * z2z2, s2 = q.y * p.z * z1z1;
  F h = u2 - u1, rr = s2 - s1;
  if (is_zero(h)) {
    if (is_zero(rr)) return dbl(p);
    return identity<F>();
  }
  F hh = sqr(h), hhh = h * hh, v = u1 * hh;
  Jac<F> r;
  r.x = sqr(rr) - hhh - v - v;
  r.y = rr * (v - r.x) - s1 * hhh;
  r.z = p.z * q.z * h;
  return r;
}

template <class F>
Jac<F> neg(const Jac<F>& p) {
  return {p.x, -p.y, p.z};
}

template <class F>
Affine<F> to_affine(const Jac<F>& p) {
  if (is_zero(p.z)) return {F{}, F{}, true};
  F zi = inv(p.z), zi2 = sqr(zi);
  return {p.x * zi2, p.y * zi2 * zi, false};
}

template <class F>
Jac<F> mul_vartime(const Jac<F>& p, const Limbs& k) {
  Jac<F> r = identity<F>();
  for (std::size_t i = bit_length(k); i-- > 0;) {
    r = dbl(r);
    if (bit(k, i)) r = add(r, p);
  }
  return r;
}

template <class T>
void cswap(T& a, T& b, u64 flag) {
  static_assert(sizeof(T) % sizeof(u64) == 0);
  const u64 mask = 0 - flag;
  u64 x[sizeof(T) / 8], y[sizeof(T) / 8];
  std::memcpy(x, &a, sizeof(T));
  std::memcpy(y, &b, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T) / 8; ++i) {
    u64 t = (x[i] ^ y[i]) & mask;
    x[i] ^= t;
    y[i] ^= t;
  }
  std::memcpy(&a, x, sizeof(T));
  std::memcpy(&b, y, sizeof(T));
}

// Montgomery ladder over all 256 bits of a secret scalar: one doubling and one addition
// per bit whatever the bits are.
template <class F>
Jac<F> mul_ladder(const Jac<F>& p, const std::array<u64, 4>& k) {
  Jac<F> r0 = identity<F>(), r1 = p;
  for (int i = 255; i >= 0; --i) {
    const u64 b = (k[i / 64] >> (i % 64)) & 1;
    cswap(r0, r1, b);
    r1 = add(r0, r1);
    r0 = dbl(r0);
    cswap(r0, r1, b);
  }
  return r0;
}

inline const Fp& g1_b() {
  static const Fp b = fp_from_hex("4");
  return b;
}
inline const Fp2& g2_b() {
  static const Fp2 b = fp2_from_hex("4", "4");
  return b;
}
inline Fp curve_rhs(const Fp& x) { return sqr(x) * x + g1_b(); }
inline Fp2 curve_rhs(const Fp2& x) { return sqr(x) * x + g2_b(); }

template <class F>
bool on_curve(const Affine<F>& a) {
  return a.infinity || sqr(a.y) == curve_rhs(a.x);
}
template <class F>
bool same_point(const Jac<F>& a, const Jac<F>& b) {
  if (is_identity(a) || is_identity(b)) return is_identity(a) && is_identity(b);
  F za2 = sqr(a.z), zb2 = sqr(b.z);
  return a.x * zb2 == b.x * za2 && a.y * zb2 * b.z == b.y * za2 * a.z;
}

// [x]P for the negative curve parameter x.
template <class F>
Jac<F> mul_by_x(const Jac<F>& p) {
  static const Limbs x{kX};
  return neg(mul_vartime(p, x));
}

// The endomorphism psi = twist^-1 o Frobenius o twist on the twist curve.
struct PsiConsts {
  Fp2 cx, cy;  // 1 / xi^((p - 1) / 3), 1 / xi^((p - 1) / 2)
  PsiConsts() {
    const Fp2 xi{fp_one(), fp_one()};
    const Limbs pm1 = sub_small(limbs_of_p(), 1);
    cx = inv(pow_vartime(xi, div_small(pm1, 3), fp2_one()));
    cy = inv(pow_vartime(xi, div_small(pm1, 2), fp2_one()));
  }
};
inline const PsiConsts& psi_consts() {
  static const PsiConsts c;
  return c;
}
inline Jac<Fp2> psi(const Jac<Fp2>& p) {
  const PsiConsts& c = psi_consts();
  return {conj(p.x) * c.cx, conj(p.y) * c.cy, conj(p.z)};
}

// G1: [r]P is the identity.
inline bool in_subgroup(const Jac<Fp>& p) {
  static const Limbs r(kR, kR + 4);
  return is_identity(mul_vartime(p, r));
}
// G2: psi(P) = [x]P (Scott, 2021).
inline bool in_subgroup(const Jac<Fp2>& p) {
  if (is_identity(p)) return true;
  return same_point(psi(p), mul_by_x(p));
}

inline Jac<Fp> g1_generator() {
  static const Affine<Fp> g{
      fp_from_hex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"),
      fp_from_hex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1"),
      false};
  return from_affine(g);
}

// Compressed encodings: flag 0x80 compressed, 0x40 identity, 0x20 the larger y; G2 writes
// the imaginary part of x first.
inline void encode_g1(const Jac<Fp>& p, std::uint8_t out[48]) {
  Affine<Fp> a = to_affine(p);
  std::memset(out, 0, 48);
  if (a.infinity) {
    out[0] = 0xc0;
    return;
  }
  fp_to_bytes(a.x, out);
  out[0] |= 0x80;
  if (is_larger(a.y)) out[0] |= 0x20;
}
inline void encode_g2(const Jac<Fp2>& p, std::uint8_t out[96]) {
  Affine<Fp2> a = to_affine(p);
  std::memset(out, 0, 96);
  if (a.infinity) {
    out[0] = 0xc0;
    return;
  }
  fp_to_bytes(a.x.c1, out);
  fp_to_bytes(a.x.c0, out + 48);
  out[0] |= 0x80;
  if (is_larger(a.y)) out[0] |= 0x20;
}

// Checks the flags; nothing for a bad flag combination. `infinity` is set for the identity.
inline bool decode_flags(ByteView in, bool& infinity, bool& larger) {
  const std::uint8_t f = in[0];
  if (!(f & 0x80)) return false;
  infinity = f & 0x40;
  larger = f & 0x20;
  if (infinity) {
    if (larger || (f & 0x1f) != 0) return false;
    for (std::size_t i = 1; i < in.size(); ++i) {
      if (in[i] != 0) return false;
    }
  }
  return true;
}

inline std::optional<Affine<Fp>> decode_g1(ByteView in) {
  if (in.size() != 48) return std::nullopt;
  bool infinity = false, larger = false;
  if (!decode_flags(in, infinity, larger)) return std::nullopt;
  if (infinity) return Affine<Fp>{fp_zero(), fp_zero(), true};
  std::uint8_t buf[48];
  std::memcpy(buf, in.data(), 48);
  buf[0] &= 0x1f;
  auto x = fp_from_bytes(buf);
  if (!x) return std::nullopt;
  auto y = sqrt(curve_rhs(*x));
  if (!y) return std::nullopt;
  if (is_larger(*y) != larger) *y = -*y;
  return Affine<Fp>{*x, *y, false};
}

inline std::optional<Affine<Fp2>> decode_g2(ByteView in) {
  if (in.size() != 96) return std::nullopt;
  bool infinity = false, larger = false;
  if (!decode_flags(in, infinity, larger)) return std::nullopt;
  if (infinity) return Affine<Fp2>{fp2_zero(), fp2_zero(), true};
  std::uint8_t buf[48];
  std::memcpy(buf, in.data(), 48);
  buf[0] &= 0x1f;
  auto x1 = fp_from_bytes(buf);
  auto x0 = fp_from_bytes(in.data() + 48);
  if (!x1 || !x0) return std::nullopt;
  Fp2 x{*x0, *x1};
  auto y = sqrt(curve_rhs(x));
  if (!y) return std::nullopt;
  if (is_larger(*y) != larger) *y = -*y;
  return Affine<Fp2>{x, *y, false};
}

// ---- pairing ----

struct PairingConsts {
  Fp2 gamma[6];  // xi^(e (p - 1) / 6)
  PairingConsts() {
    Limbs e = div_small(sub_small(limbs_of_p(), 1), 6);
    Fp2 xi{fp_one(), fp_one()};
    Fp2 g = pow_vartime(xi, e, fp2_one());
    gamma[0] = fp2_one();
    for (int i = 1; i < 6; ++i) gamma[i] = gamma[i - 1] * g;
  }
};
inline const PairingConsts& pairing_consts() {
  static const PairingConsts c;
  return c;
}

inline Fp12 frobenius(const Fp12& a) {
  const Fp2* g = pairing_consts().gamma;
  return {{conj(a.c0.a0), conj(a.c0.a1) * g[2], conj(a.c0.a2) * g[4]},
          {conj(a.c1.a0) * g[1], conj(a.c1.a1) * g[3], conj(a.c1.a2) * g[5]}};
}

// Line through the twist points, evaluated at P and scaled by factors in proper subfields
// (removed by the final exponentiation): c + n w^2 + d w^3.
inline Fp12 line(const Fp2& c, const Fp2& n, const Fp2& d) {
  return {{c, n, fp2_zero()}, {fp2_zero(), d, fp2_zero()}};
}

inline Fp12 double_step(Jac<Fp2>& t, const Affine<Fp>& p) {
  Fp2 x2 = sqr(t.x), y2 = sqr(t.y), z2 = sqr(t.z);
  Fp2 n = x2 + x2 + x2;  // 3 X^2
  Fp2 c = n * t.x - (y2 + y2);
  Fp2 lw2 = -(n * z2 * p.x);
  Fp2 yz3 = t.y * z2 * t.z;
  Fp2 lw3 = (yz3 + yz3) * p.y;
  t = dbl(t);
  return line(c, lw2, lw3);
}

inline Fp12 add_step(Jac<Fp2>& t, const Affine<Fp2>& q, const Affine<Fp>& p) {
  Fp2 z2 = sqr(t.z);
  Fp2 n = q.y * z2 * t.z - t.y;
  Fp2 d = (q.x * z2 - t.x) * t.z;
  Fp2 c = n * q.x - d * q.y;
  t = add(t, from_affine(q));
  return line(c, -(n * p.x), d * p.y);
}

struct PairInput {
  Affine<Fp> p;
  Affine<Fp2> q;
};

inline Fp12 miller_loop(const std::vector<PairInput>& pairs) {
  std::vector<Jac<Fp2>> t;
  std::vector<const PairInput*> live;
  for (const auto& in : pairs) {
    if (in.p.infinity || in.q.infinity) continue;
    live.push_back(&in);
    t.push_back(from_affine(in.q));
  }
  Fp12 f = fp12_one();
  for (int i = 62; i >= 0; --i) {
    f = sqr(f);
    for (std::size_t k = 0; k < live.size(); ++k) f = f * double_step(t[k], live[k]->p);
    if ((kX >> i) & 1) {
      for (std::size_t k = 0; k < live.size(); ++k) f = f * add_step(t[k], live[k]->q, live[k]->p);
    }
  }
  return conj(f);  // x is negative
}

// g^x for g in the cyclotomic subgroup, x negative.
inline Fp12 exp_by_x(const Fp12& g) {
  Fp12 r = g;
  for (int i = 62; i >= 0; --i) {
    r = sqr(r);
    if ((kX >> i) & 1) r = r * g;
  }
  return conj(r);
}

// f^(3 (p^12 - 1) / r), through 3 (p^4 - p^2 + 1) / r = (x - 1)^2 (x + p) (x^2 + p^2 - 1) + 3.
inline Fp12 final_exponentiation(const Fp12& f) {
  Fp12 t = conj(f) * inv(f);
  t = frobenius(frobenius(t)) * t;
  Fp12 a = exp_by_x(t) * conj(t);
  a = exp_by_x(a) * conj(a);
  Fp12 b = exp_by_x(a) * frobenius(a);
  Fp12 c = exp_by_x(exp_by_x(b)) * frobenius(frobenius(b)) * conj(b);
  return c * sqr(t) * t;
}

inline bool pairing_product_is_one(const std::vector<PairInput>& pairs) {
  return final_exponentiation(miller_loop(pairs)) == fp12_one();
}

// ---- hash to G2 ----

struct HashConsts {
  Fp2 a, b, z;
  Fp2 xnum[4], xden[2], ynum[4], yden[3];
  HashConsts() {
    a = fp2_from_hex("0", "f0");
    b = fp2_from_hex("3f4", "3f4");
    z = -fp2_from_hex("2", "1");
    const char* k10 = "5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6";
    xnum[0] = fp2_from_hex(k10, k10);
    xnum[1] = fp2_from_hex("0", "11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71a");
    xnum[2] = fp2_from_hex("11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71e",
                           "8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38d");
    xnum[3] = fp2_from_hex("171d6541fa38ccfaed6dea691f5fb614cb14b4e7f4e810aa22d6108f142b85757098e38d0f671c7188e2aaaaaaaa5ed1", "0");
    xden[0] = fp2_from_hex("0", "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa63");
    xden[1] = fp2_from_hex("c", "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa9f");
    const char* k30 = "1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706";
    ynum[0] = fp2_from_hex(k30, k30);
    ynum[1] = fp2_from_hex("0", "5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97be");
    ynum[2] = fp2_from_hex("11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71c",
                           "8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38f");
    ynum[3] = fp2_from_hex("124c9ad43b6cf79bfbf7043de3811ad0761b0f37a1e26286b0e977c69aa274524e79097a56dc4bd9e1b371c71c718b10", "0");
    const char* k40 = "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb";
    yden[0] = fp2_from_hex(k40, k40);
    yden[1] = fp2_from_hex("0", "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa9d3");
    yden[2] = fp2_from_hex("12", "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa99");
  }
};
inline const HashConsts& hash_consts() {
  static const HashConsts c;
  return c;
}

inline Bytes expand_message_xmd(ByteView msg, std::string_view dst, std::size_t len) {
  const std::size_t ell = (len + 31) / 32;
  Bytes dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(static_cast<std::uint8_t>(dst.size()));
  Sha256Hasher h;
  const std::uint8_t zpad[64] = {};
  const std::uint8_t lib[3] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0};
  h.update(ByteView(zpad, 64)).update(msg).update(ByteView(lib, 3)).update(dst_prime);
  const Hash32 b0 = h.finalize();
  Bytes out;
  Hash32 prev{};
  for (std::size_t i = 1; i <= ell; ++i) {
    Hash32 in;
    for (std::size_t j = 0; j < 32; ++j) in[j] = b0[j] ^ (i == 1 ? 0 : prev[j]);
    const std::uint8_t idx = static_cast<std::uint8_t>(i);
    h.update(in).update(ByteView(&idx, 1)).update(dst_prime);
    prev = h.finalize();
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(len);
  return out;
}

inline Affine<Fp2> map_to_curve(const Fp2& u) {
  const HashConsts& k = hash_consts();
  Fp2 zu2 = k.z * sqr(u);
  Fp2 tv1 = sqr(zu2) + zu2;
  Fp2 x1;
  if (is_zero(tv1)) {
    x1 = k.b * inv(k.z * k.a);
  } else {
    x1 = -(k.b * inv(k.a)) * (fp2_one() + inv(tv1));
  }
  Fp2 gx1 = sqr(x1) * x1 + k.a * x1 + k.b;
  Fp2 x, y;
  if (auto s = sqrt(gx1)) {
    x = x1;
    y = *s;
  } else {
    x = zu2 * x1;
    Fp2 gx2 = sqr(x) * x + k.a * x + k.b;
    y = *sqrt(gx2);  // square whenever gx1 is not
  }
  if (sgn0(u) != sgn0(y)) y = -y;
  // 3-isogeny to the curve y^2 = x^3 + 4 (1 + i).
  Fp2 x2 = sqr(x), x3 = x2 * x;
  Fp2 xn = k.xnum[3] * x3 + k.xnum[2] * x2 + k.xnum[1] * x + k.xnum[0];
  Fp2 xd = x2 + k.xden[1] * x + k.xden[0];
  Fp2 yn = k.ynum[3] * x3 + k.ynum[2] * x2 + k.ynum[1] * x + k.ynum[0];
  Fp2 yd = x3 + k.yden[2] * x2 + k.yden[1] * x + k.yden[0];
  if (is_zero(xd) || is_zero(yd)) return {fp2_zero(), fp2_zero(), true};
  return {xn * inv(xd), y * yn * inv(yd), false};
}

// h_eff P through [x^2 - x - 1]P + [x - 1]psi(P) + psi^2(2P) (Budroni-Pintore).
inline Jac<Fp2> clear_cofactor(const Jac<Fp2>& p) {
  Jac<Fp2> t1 = mul_by_x(p);
  Jac<Fp2> t2 = psi(p);
  Jac<Fp2> t3 = psi(psi(dbl(p)));
  t3 = add(t3, neg(t2));
  t2 = mul_by_x(add(t1, t2));
  t3 = add(t3, t2);
  t3 = add(t3, neg(t1));
  return add(t3, neg(p));
}

inline Jac<Fp2> hash_to_curve(ByteView msg, std::string_view dst) {
  Bytes u = expand_message_xmd(msg, dst, 256);
  Fp2 u0{fp_from_wide(u.data()), fp_from_wide(u.data() + 64)};
  Fp2 u1{fp_from_wide(u.data() + 128), fp_from_wide(u.data() + 192)};
  Jac<Fp2> r = add(from_affine(map_to_curve(u0)), from_affine(map_to_curve(u1)));
  return clear_cofactor(r);
}

inline std::array<u64, 4> scalar_limbs(const SecretKey& sk) {
  std::array<u64, 4> k{};
  for (int i = 0; i < 4; ++i) {
    u64 v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | sk.data()[(3 - i) * 8 + j];
    k[i] = v;
  }
  return k;
}

// x mod r for a big-endian input, one bit at a time.
inline std::array<u64, 4> reduce_mod_r(ByteView be) {
  std::array<u64, 5> acc{};
  for (std::uint8_t byte : be) {
    for (int b = 7; b >= 0; --b) {
      u64 carry = (byte >> b) & 1;
      for (auto& w : acc) {
        u64 next = w >> 63;
        w = (w << 1) | carry;
        carry = next;
      }
      // Subtract r when acc >= r.
      std::array<u64, 5> d{};
      u64 borrow = 0;
      for (int i = 0; i < 5; ++i) {
        u128 t = static_cast<u128>(acc[i]) - (i < 4 ? kR[i] : 0) - borrow;
        d[i] = static_cast<u64>(t);
        borrow = static_cast<u64>(t >> 64) & 1;
      }
      const u64 keep = 0 - borrow;  // all ones when acc < r
      for (int i = 0; i < 5; ++i) acc[i] = (acc[i] & keep) | (d[i] & ~keep);
      secure_wipe(d.data(), sizeof d);
    }
  }
  std::array<u64, 4> out{acc[0], acc[1], acc[2], acc[3]};
  secure_wipe(acc.data(), sizeof acc);
  return out;
}

}  // namespace bls_field

struct PublicKeyAccess {
  static PublicKey make(const bls_field::Affine<bls_field::Fp>& a) {
    PublicKey pk;
    std::memcpy(pk.affine_.data(), a.x.l, 48);
    std::memcpy(pk.affine_.data() + 6, a.y.l, 48);
    bls_field::encode_g1(bls_field::from_affine(a), pk.bytes_.data());
    return pk;
  }
  static bls_field::Affine<bls_field::Fp> point(const PublicKey& pk) {
    bls_field::Affine<bls_field::Fp> a;
    std::memcpy(a.x.l, pk.affine_.data(), 48);
    std::memcpy(a.y.l, pk.affine_.data() + 6, 48);
    a.infinity = false;
    return a;
  }
};

namespace {
namespace f = bls_field;

std::optional<f::Affine<f::Fp2>> decode_signature_point(ByteView sig) {
  auto a = f::decode_g2(sig);
  if (!a) return std::nullopt;
  if (!a->infinity && !f::in_subgroup(f::from_affine(*a))) return std::nullopt;
  return a;
}

bool hmac_sha256(ByteView key, ByteView data, std::uint8_t out[32]) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len) !=
             nullptr &&
         len == 32;
}
}  // namespace

std::optional<PublicKey> PublicKey::from_bytes(ByteView bytes) {
  auto a = f::decode_g1(bytes);
  if (!a || a->infinity) return std::nullopt;
  if (!f::in_subgroup(f::from_affine(*a))) return std::nullopt;
  return PublicKeyAccess::make(*a);
}

Result<SecretKey> keygen(ByteView ikm, ByteView key_info) {
  if (ikm.size() < 32) return Err("InvalidIkmLength");
  Hash32 salt = sha256(ByteView(reinterpret_cast<const std::uint8_t*>("BLS-SIG-KEYGEN-SALT-"), 20));
  SecretBytes ikm0(ikm.size() + 1);
  std::memcpy(ikm0.data(), ikm.data(), ikm.size());
  ikm0.data()[ikm.size()] = 0;
  Bytes info(key_info.begin(), key_info.end());
  info.push_back(0);
  info.push_back(48);
  for (int attempt = 0; attempt < 256; ++attempt) {
    SecretArray<32> prk;
    if (!hmac_sha256(salt, ikm0.view(), prk.data())) return Err("HkdfFailed");
    // HKDF-Expand to 48 bytes: T(1) = HMAC(PRK, info | 1), T(2) = HMAC(PRK, T(1) | info | 2).
    SecretBytes block(32 + info.size() + 1);
    SecretArray<64> okm;
    std::memcpy(block.data(), info.data(), info.size());
    block.data()[info.size()] = 1;
    if (!hmac_sha256(prk.view(), ByteView(block.data(), info.size() + 1), okm.data())) return Err("HkdfFailed");
    std::memcpy(block.data(), okm.data(), 32);
    std::memcpy(block.data() + 32, info.data(), info.size());
    block.data()[32 + info.size()] = 2;
    if (!hmac_sha256(prk.view(), block.view(), okm.data() + 32)) return Err("HkdfFailed");
    auto k = f::reduce_mod_r(ByteView(okm.data(), 48));
    if ((k[0] | k[1] | k[2] | k[3]) != 0) {
      SecretKey sk;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) sk.data()[(3 - i) * 8 + j] = static_cast<std::uint8_t>(k[i] >> (56 - 8 * j));
      }
      secure_wipe(k.data(), sizeof k);
      return sk;
    }
    salt = sha256(salt);
  }
  return Err("KeygenExhausted");
}

PublicKey sk_to_pk(const SecretKey& sk) {
  auto k = f::scalar_limbs(sk);
  auto p = f::mul_ladder(f::g1_generator(), k);
  secure_wipe(k.data(), sizeof k);
  return PublicKeyAccess::make(f::to_affine(p));
}

SignatureBytes sign(const SecretKey& sk, ByteView message, std::string_view dst) {
  auto k = f::scalar_limbs(sk);
  auto p = f::mul_ladder(f::hash_to_curve(message, dst), k);
  secure_wipe(k.data(), sizeof k);
  SignatureBytes out;
  f::encode_g2(p, out.data());
  return out;
}

bool verify(const PublicKey& pk, ByteView message, ByteView signature, std::string_view dst) {
  auto sig = decode_signature_point(signature);
  if (!sig) return false;
  std::vector<f::PairInput> pairs;
  pairs.push_back({PublicKeyAccess::point(pk), f::to_affine(f::hash_to_curve(message, dst))});
  pairs.push_back({f::to_affine(f::neg(f::g1_generator())), *sig});
  return f::pairing_product_is_one(pairs);
}

bool aggregate_verify(std::span<const PublicKey> keys, std::span<const ByteView> messages, ByteView signature,
                      std::string_view dst) {
  if (keys.empty() || keys.size() != messages.size()) return false;
  std::set<Bytes> seen;
  for (ByteView m : messages) {
    if (!seen.emplace(m.begin(), m.end()).second) return false;
  }
  auto sig = decode_signature_point(signature);
  if (!sig) return false;
  std::vector<f::PairInput> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    pairs.push_back({PublicKeyAccess::point(keys[i]), f::to_affine(f::hash_to_curve(messages[i], dst))});
  }
  pairs.push_back({f::to_affine(f::neg(f::g1_generator())), *sig});
  return f::pairing_product_is_one(pairs);
}

bool fast_aggregate_verify(std::span<const PublicKey> keys, ByteView message, ByteView signature,
                           std::string_view dst) {
  if (keys.empty()) return false;
  auto sig = decode_signature_point(signature);
  if (!sig) return false;
  f::Jac<f::Fp> sum = f::identity<f::Fp>();
  for (const auto& k : keys) sum = f::add(sum, f::from_affine(PublicKeyAccess::point(k)));
  std::vector<f::PairInput> pairs;
  pairs.push_back({f::to_affine(sum), f::to_affine(f::hash_to_curve(message, dst))});
  pairs.push_back({f::to_affine(f::neg(f::g1_generator())), *sig});
  return f::pairing_product_is_one(pairs);
}

Result<SignatureBytes, AggregateError> aggregate(std::span<const SignatureBytes> signatures) {
  std::vector<f::Affine<f::Fp2>> points;
  std::size_t failed = 0;
  for (const auto& s : signatures) {
    auto a = f::decode_g2(s);
    if (!a) {
      ++failed;
      continue;
    }
    points.push_back(*a);
  }
  if (failed != 0) return Err(AggregateError{"DecodeFailed", failed, signatures.size()});
  f::Jac<f::Fp2> sum = f::identity<f::Fp2>();
  for (const auto& a : points) {
    auto j = f::from_affine(a);
    if (!a.infinity && !f::in_subgroup(j)) return Err(AggregateError{"PointNotInGroup", 0, signatures.size()});
    sum = f::add(sum, j);
  }
  SignatureBytes out;
  f::encode_g2(sum, out.data());
  return out;
}

bool signature_is_valid_point(ByteView signature) { return decode_signature_point(signature).has_value(); }

SignatureBytes hash_to_g2(ByteView message, std::string_view dst) {
  SignatureBytes out;
  f::encode_g2(f::hash_to_curve(message, dst), out.data());
  return out;
}

}  // namespace velta::crypto::bls
