// alt_bn128 (BN254): point addition and scalar multiplication on G1 and the pairing check.
// Fp in Montgomery form; Fp12 as polynomials modulo w^12 - 18 w^6 + 82, into which the
// twist's Fp2 points map by x -> x w^2, y -> y w^3 (i maps to w^6 - 9). The Miller loop
// runs on the twist in affine Fp2 coordinates and evaluates each line at P in Fp12.
#include <boost/multiprecision/cpp_int.hpp>
#include <cstring>

#include "evm/precompiles.hpp"

namespace velta::evm {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr Word kP{0x3c208c16d87cfd47ULL, 0x97816a916871ca8dULL, 0xb85045b68181585dULL, 0x30644e72e131a029ULL};
constexpr Word kOrder{0x43e1f593f0000001ULL, 0x2833e84879b97091ULL, 0xb85045b68181585dULL, 0x30644e72e131a029ULL};

struct Fp {
  Word v;  // Montgomery form
  bool operator==(const Fp&) const = default;
};

struct FieldConsts {
  u64 inv = 0;
  Word r2;
};

const FieldConsts& field() {
  static const FieldConsts c = [] {
    FieldConsts k;
    u64 x = 1;
    for (int i = 0; i < 6; ++i) x *= 2 - kP.w[0] * x;
    k.inv = ~x + 1;
    Word r = 1;
    for (int i = 0; i < 512; ++i) {
      r = add(r, r);
      if (!lt(r, kP)) r = sub(r, kP);
    }
    k.r2 = r;
    return k;
  }();
  return c;
}

Word mont_mul(const Word& a, const Word& b) {
  const u64 inv = field().inv;
  u64 t[6] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 x = static_cast<u128>(a.w[j]) * b.w[i] + t[j] + carry;
      t[j] = static_cast<u64>(x);
      carry = x >> 64;
    }
    u128 x = static_cast<u128>(t[4]) + carry;
    t[4] = static_cast<u64>(x);
    t[5] = static_cast<u64>(x >> 64);
    u64 m = t[0] * inv;
    x = static_cast<u128>(m) * kP.w[0] + t[0];
    carry = x >> 64;
    for (int j = 1; j < 4; ++j) {
      x = static_cast<u128>(m) * kP.w[j] + t[j] + carry;
      t[j - 1] = static_cast<u64>(x);
      carry = x >> 64;
    }
    x = static_cast<u128>(t[4]) + carry;
    t[3] = static_cast<u64>(x);
    t[4] = t[5] + static_cast<u64>(x >> 64);
  }
  Word r{t[0], t[1], t[2], t[3]};
  if (t[4] != 0 || !lt(r, kP)) r = sub(r, kP);
  return r;
}

Fp fp_mul(const Fp& a, const Fp& b) { return {mont_mul(a.v, b.v)}; }
Fp fp_add(const Fp& a, const Fp& b) {
  Word s = add(a.v, b.v);
  if (!lt(s, kP)) s = sub(s, kP);
  return {s};
}
Fp fp_sub(const Fp& a, const Fp& b) { return {lt(a.v, b.v) ? sub(add(a.v, kP), b.v) : sub(a.v, b.v)}; }
Fp fp_neg(const Fp& a) { return a.v.is_zero() ? a : Fp{sub(kP, a.v)}; }
Fp fp_from(const Word& x) { return {mont_mul(x, field().r2)}; }
Word fp_to(const Fp& a) { return mont_mul(a.v, Word(1)); }
Fp fp_small(u64 x) { return fp_from(Word(x)); }
bool fp_zero(const Fp& a) { return a.v.is_zero(); }

Fp fp_pow(const Fp& a, const Word& e) {
  Fp r = fp_small(1);
  for (int i = static_cast<int>(e.bit_length()) - 1; i >= 0; --i) {
    r = fp_mul(r, r);
    if ((e.w[i / 64] >> (i % 64)) & 1) r = fp_mul(r, a);
  }
  return r;
}
Fp fp_inv(const Fp& a) { return fp_pow(a, sub(kP, Word(2))); }

struct Fp2 {
  Fp c0, c1;  // c0 + c1 i, i^2 = -1
  bool operator==(const Fp2&) const = default;
};
Fp2 f2_add(const Fp2& a, const Fp2& b) { return {fp_add(a.c0, b.c0), fp_add(a.c1, b.c1)}; }
Fp2 f2_sub(const Fp2& a, const Fp2& b) { return {fp_sub(a.c0, b.c0), fp_sub(a.c1, b.c1)}; }
Fp2 f2_neg(const Fp2& a) { return {fp_neg(a.c0), fp_neg(a.c1)}; }
Fp2 f2_mul(const Fp2& a, const Fp2& b) {
  return {fp_sub(fp_mul(a.c0, b.c0), fp_mul(a.c1, b.c1)), fp_add(fp_mul(a.c0, b.c1), fp_mul(a.c1, b.c0))};
}
Fp2 f2_scale(const Fp2& a, const Fp& s) { return {fp_mul(a.c0, s), fp_mul(a.c1, s)}; }
Fp2 f2_inv(const Fp2& a) {
  Fp n = fp_inv(fp_add(fp_mul(a.c0, a.c0), fp_mul(a.c1, a.c1)));
  return {fp_mul(a.c0, n), fp_neg(fp_mul(a.c1, n))};
}
Fp2 f2_conj(const Fp2& a) { return {a.c0, fp_neg(a.c1)}; }
bool f2_zero(const Fp2& a) { return fp_zero(a.c0) && fp_zero(a.c1); }
Fp2 f2_pow(const Fp2& a, const Word& e) {
  Fp2 r{fp_small(1), Fp{}};
  for (int i = static_cast<int>(e.bit_length()) - 1; i >= 0; --i) {
    r = f2_mul(r, r);
    if ((e.w[i / 64] >> (i % 64)) & 1) r = f2_mul(r, a);
  }
  return r;
}

using Fp12 = std::array<Fp, 12>;

Fp12 f12_one() {
  Fp12 r{};
  r[0] = fp_small(1);
  return r;
}

Fp12 f12_mul(const Fp12& a, const Fp12& b) {
  static const Fp k18 = fp_small(18), k82 = fp_small(82);
  std::array<Fp, 23> c{};
  for (int i = 0; i < 12; ++i) {
    if (fp_zero(a[i])) continue;
    for (int j = 0; j < 12; ++j) {
      if (fp_zero(b[j])) continue;
      c[i + j] = fp_add(c[i + j], fp_mul(a[i], b[j]));
    }
  }
  // w^12 = 18 w^6 - 82
  for (int k = 22; k >= 12; --k) {
    if (fp_zero(c[k])) continue;
    c[k - 6] = fp_add(c[k - 6], fp_mul(c[k], k18));
    c[k - 12] = fp_sub(c[k - 12], fp_mul(c[k], k82));
  }
  Fp12 r;
  for (int i = 0; i < 12; ++i) r[i] = c[i];
  return r;
}

// Adds the Fp2 value `v`, multiplied by w^k, to `f` (k + 6 < 12).
void f12_add_embedded(Fp12& f, const Fp2& v, int k) {
  static const Fp k9 = fp_small(9);
  f[k] = fp_add(f[k], fp_sub(v.c0, fp_mul(v.c1, k9)));
  f[k + 6] = fp_add(f[k + 6], v.c1);
}

struct G1 {
  Fp x, y;
  bool inf = true;
};
struct G2 {
  Fp2 x, y;
  bool inf = true;
};

G1 g1_add(const G1& a, const G1& b) {
  if (a.inf) return b;
  if (b.inf) return a;
  Fp m;
  if (a.x == b.x) {
    if (!(a.y == b.y) || fp_zero(a.y)) return G1{};
    Fp x2 = fp_mul(a.x, a.x);
    m = fp_mul(fp_add(fp_add(x2, x2), x2), fp_inv(fp_add(a.y, a.y)));
  } else {
    m = fp_mul(fp_sub(b.y, a.y), fp_inv(fp_sub(b.x, a.x)));
  }
  G1 r;
  r.inf = false;
  r.x = fp_sub(fp_sub(fp_mul(m, m), a.x), b.x);
  r.y = fp_sub(fp_mul(m, fp_sub(a.x, r.x)), a.y);
  return r;
}

G1 g1_mul(const G1& p, const Word& k) {
  G1 r;
  for (int i = static_cast<int>(k.bit_length()) - 1; i >= 0; --i) {
    r = g1_add(r, r);
    if ((k.w[i / 64] >> (i % 64)) & 1) r = g1_add(r, p);
  }
  return r;
}

// Slope of the line through a and b on the twist (tangent when equal); none when vertical.
std::optional<Fp2> g2_slope(const G2& a, const G2& b) {
  if (a.x == b.x) {
    if (!(a.y == b.y) || f2_zero(a.y)) return std::nullopt;
    Fp2 x2 = f2_mul(a.x, a.x);
    return f2_mul(f2_add(f2_add(x2, x2), x2), f2_inv(f2_add(a.y, a.y)));
  }
  return f2_mul(f2_sub(b.y, a.y), f2_inv(f2_sub(b.x, a.x)));
}

G2 g2_add(const G2& a, const G2& b) {
  if (a.inf) return b;
  if (b.inf) return a;
  auto m = g2_slope(a, b);
  if (!m) return G2{};
  G2 r;
  r.inf = false;
  r.x = f2_sub(f2_sub(f2_mul(*m, *m), a.x), b.x);
  r.y = f2_sub(f2_mul(*m, f2_sub(a.x, r.x)), a.y);
  return r;
}

G2 g2_mul(const G2& p, const Word& k) {
  G2 r;
  for (int i = static_cast<int>(k.bit_length()) - 1; i >= 0; --i) {
    r = g2_add(r, r);
    if ((k.w[i / 64] >> (i % 64)) & 1) r = g2_add(r, p);
  }
  return r;
}

// The line through a and b (both on the twist, mapped into Fp12) evaluated at p.
Fp12 line(const G2& a, const G2& b, const G1& p) {
  Fp12 f{};
  auto m = g2_slope(a, b);
  if (!m) {
    // Vertical: xP - xA w^2.
    f[0] = p.x;
    f12_add_embedded(f, f2_neg(a.x), 2);
    return f;
  }
  f[0] = fp_neg(p.y);
  f12_add_embedded(f, f2_scale(*m, p.x), 1);
  f12_add_embedded(f, f2_sub(a.y, f2_mul(*m, a.x)), 3);
  return f;
}

struct TwistConsts {
  Fp2 b;        // curve constant 3 / (9 + i)
  Fp2 frob_x;   // (9 + i)^((p - 1) / 3)
  Fp2 frob_y;   // (9 + i)^((p - 1) / 2)
};

const TwistConsts& twist() {
  static const TwistConsts c = [] {
    TwistConsts t;
    Fp2 xi{fp_small(9), fp_small(1)};
    t.b = f2_mul(Fp2{fp_small(3), Fp{}}, f2_inv(xi));
    Word pm1 = sub(kP, Word(1));
    t.frob_x = f2_pow(xi, div(pm1, Word(3)));
    t.frob_y = f2_pow(xi, div(pm1, Word(2)));
    return t;
  }();
  return c;
}

G2 frobenius(const G2& q) {
  G2 r = q;
  r.x = f2_mul(f2_conj(q.x), twist().frob_x);
  r.y = f2_mul(f2_conj(q.y), twist().frob_y);
  return r;
}

Fp12 miller_loop(const G2& q, const G1& p) {
  const u128 ate = (static_cast<u128>(1) << 64) + 11347224129447541672ULL;  // 6u + 2
  G2 r = q;
  Fp12 f = f12_one();
  for (int i = 63; i >= 0; --i) {
    f = f12_mul(f12_mul(f, f), line(r, r, p));
    r = g2_add(r, r);
    if ((ate >> i) & 1) {
      f = f12_mul(f, line(r, q, p));
      r = g2_add(r, q);
    }
  }
  G2 q1 = frobenius(q);
  G2 nq2 = frobenius(q1);
  nq2.y = f2_neg(nq2.y);
  f = f12_mul(f, line(r, q1, p));
  r = g2_add(r, q1);
  f = f12_mul(f, line(r, nq2, p));
  return f;
}

Fp12 final_exponentiation(const Fp12& f) {
  using boost::multiprecision::cpp_int;
  static const std::vector<bool> bits = [] {
    cpp_int p("0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
    cpp_int r("0x30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001");
    cpp_int e = (boost::multiprecision::pow(p, 12) - 1) / r;
    std::vector<bool> out;
    while (e > 0) {
      out.push_back(static_cast<bool>(e & 1));
      e >>= 1;
    }
    return out;
  }();
  Fp12 r = f12_one();
  for (std::size_t i = bits.size(); i-- > 0;) {
    r = f12_mul(r, r);
    if (bits[i]) r = f12_mul(r, f);
  }
  return r;
}

Word read_word(ByteView in, std::size_t off) {
  std::uint8_t buf[32] = {};
  if (off < in.size()) std::memcpy(buf, in.data() + off, std::min<std::size_t>(32, in.size() - off));
  return Word::from_be(buf, 32);
}

std::optional<G1> read_g1(ByteView in, std::size_t off) {
  Word x = read_word(in, off), y = read_word(in, off + 32);
  if (!lt(x, kP) || !lt(y, kP)) return std::nullopt;
  if (x.is_zero() && y.is_zero()) return G1{};
  G1 p{fp_from(x), fp_from(y), false};
  Fp rhs = fp_add(fp_mul(fp_mul(p.x, p.x), p.x), fp_small(3));
  if (!(fp_mul(p.y, p.y) == rhs)) return std::nullopt;
  return p;
}

std::optional<G2> read_g2(ByteView in, std::size_t off) {
  // Each Fp2 coordinate is written imaginary part first.
  Word xi = read_word(in, off), xr = read_word(in, off + 32), yi = read_word(in, off + 64),
       yr = read_word(in, off + 96);
  for (const Word* w : {&xi, &xr, &yi, &yr}) {
    if (!lt(*w, kP)) return std::nullopt;
  }
  if (xi.is_zero() && xr.is_zero() && yi.is_zero() && yr.is_zero()) return G2{};
  G2 q{{fp_from(xr), fp_from(xi)}, {fp_from(yr), fp_from(yi)}, false};
  Fp2 rhs = f2_add(f2_mul(f2_mul(q.x, q.x), q.x), twist().b);
  if (!(f2_mul(q.y, q.y) == rhs)) return std::nullopt;
  if (!g2_mul(q, kOrder).inf) return std::nullopt;
  return q;
}

Bytes write_g1(const G1& p) {
  Bytes out(64, 0);
  if (p.inf) return out;
  fp_to(p.x).to_be(out.data());
  fp_to(p.y).to_be(out.data() + 32);
  return out;
}

}  // namespace

std::optional<Bytes> bn254_add(ByteView input) {
  auto a = read_g1(input, 0);
  auto b = read_g1(input, 64);
  if (!a || !b) return std::nullopt;
  return write_g1(g1_add(*a, *b));
}

std::optional<Bytes> bn254_mul(ByteView input) {
  auto a = read_g1(input, 0);
  if (!a) return std::nullopt;
  return write_g1(g1_mul(*a, read_word(input, 64)));
}

std::optional<Bytes> bn254_pairing(ByteView input) {
  if (input.size() % 192 != 0) return std::nullopt;
  Fp12 f = f12_one();
  for (std::size_t off = 0; off < input.size(); off += 192) {
    auto p = read_g1(input, off);
    auto q = read_g2(input, off + 64);
    if (!p || !q) return std::nullopt;
    if (p->inf || q->inf) continue;
    f = f12_mul(f, miller_loop(*q, *p));
  }
  Bytes out(32, 0);
  if (final_exponentiation(f) == f12_one()) out[31] = 1;
  return out;
}

}  // namespace velta::evm
