#include "evm/word.hpp"

namespace velta::evm {

Word Word::from_be(const std::uint8_t* p, std::size_t n) noexcept {
  Word r;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t pos = n - 1 - i;  // byte i from the right
    r.w[i / 8] |= static_cast<std::uint64_t>(p[pos]) << (8 * (i % 8));
  }
  return r;
}

void Word::to_be(std::uint8_t* out32) const noexcept {
  for (int i = 0; i < 4; ++i) {
    std::uint64_t limb = w[3 - i];
    for (int j = 0; j < 8; ++j) out32[i * 8 + j] = static_cast<std::uint8_t>(limb >> (56 - 8 * j));
  }
}

unsigned Word::bit_length() const noexcept {
  for (int i = 3; i >= 0; --i) {
    if (w[i] != 0) return static_cast<unsigned>(i * 64 + 64 - __builtin_clzll(w[i]));
  }
  return 0;
}

unsigned Word::byte_length() const noexcept { return (bit_length() + 7) / 8; }

void divmod_limbs(const std::uint64_t* u, int m, const std::uint64_t* v, int n, std::uint64_t* q,
                  std::uint64_t* r) noexcept {
  using u128 = unsigned __int128;
  if (n == 1) {
    u128 rem = 0;
    for (int i = m - 1; i >= 0; --i) {
      u128 cur = (rem << 64) | u[i];
      q[i] = static_cast<std::uint64_t>(cur / v[0]);
      rem = cur % v[0];
    }
    r[0] = static_cast<std::uint64_t>(rem);
    return;
  }
  // Knuth's algorithm D on 64-bit digits.
  const int s = __builtin_clzll(v[n - 1]);
  std::uint64_t vn[8];
  std::uint64_t un[9];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;
  const u128 base = static_cast<u128>(1) << 64;
  for (int j = m - n; j >= 0; --j) {
    u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
    u128 qhat = num / vn[n - 1];
    u128 rhat = num % vn[n - 1];
    while (qhat >= base || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      qhat -= 1;
      rhat += vn[n - 1];
      if (rhat >= base) break;
    }
    __int128 k = 0;
    __int128 t = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = qhat * vn[i];
      t = static_cast<__int128>(un[i + j]) - k - static_cast<__int128>(static_cast<std::uint64_t>(p));
      un[i + j] = static_cast<std::uint64_t>(t);
      k = static_cast<__int128>(p >> 64) - (t >> 64);
    }
    t = static_cast<__int128>(un[j + n]) - k;
    un[j + n] = static_cast<std::uint64_t>(t);
    q[j] = static_cast<std::uint64_t>(qhat);
    if (t < 0) {
      q[j] -= 1;
      u128 carry = 0;
      for (int i = 0; i < n; ++i) {
        u128 sum = static_cast<u128>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<std::uint64_t>(sum);
        carry = sum >> 64;
      }
      un[j + n] += static_cast<std::uint64_t>(carry);
    }
  }
  for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
}

namespace {

int limb_count(const std::uint64_t* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

// Quotient and remainder of an m-limb number by a word; the divisor is non-zero.
void divmod_wide(const std::uint64_t* u, int m, const Word& d, Word* q, Word* r) {
  int n = limb_count(d.w.data(), 4);
  int um = limb_count(u, m);
  if (um < n) {
    if (q) *q = Word{};
    if (r) {
      *r = Word{};
      for (int i = 0; i < um; ++i) r->w[i] = u[i];
    }
    return;
  }
  std::uint64_t qq[8] = {};
  std::uint64_t rr[4] = {};
  divmod_limbs(u, um, d.w.data(), n, qq, rr);
  if (q) {
    *q = Word{};
    for (int i = 0; i < 4 && i <= um - n; ++i) q->w[i] = qq[i];
  }
  if (r) {
    *r = Word{};
    for (int i = 0; i < n; ++i) r->w[i] = rr[i];
  }
}

}  // namespace

Word div(const Word& a, const Word& b) noexcept {
  if (b.is_zero()) return {};
  if (a.fits_u64() && b.fits_u64()) return a.w[0] / b.w[0];
  Word q;
  divmod_wide(a.w.data(), 4, b, &q, nullptr);
  return q;
}

Word mod(const Word& a, const Word& b) noexcept {
  if (b.is_zero()) return {};
  if (a.fits_u64() && b.fits_u64()) return a.w[0] % b.w[0];
  Word r;
  divmod_wide(a.w.data(), 4, b, nullptr, &r);
  return r;
}

Word sdiv(const Word& a, const Word& b) noexcept {
  if (b.is_zero()) return {};
  bool an = a.negative(), bn = b.negative();
  Word q = div(an ? negate(a) : a, bn ? negate(b) : b);
  return an != bn ? negate(q) : q;
}

Word smod(const Word& a, const Word& b) noexcept {
  if (b.is_zero()) return {};
  bool an = a.negative();
  Word r = mod(an ? negate(a) : a, b.negative() ? negate(b) : b);
  return an ? negate(r) : r;
}

Word addmod(const Word& a, const Word& b, const Word& m) noexcept {
  if (m.is_zero()) return {};
  std::uint64_t s[5];
  unsigned long long c = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t t;
    unsigned long long c1 = __builtin_add_overflow(a.w[i], b.w[i], &t);
    unsigned long long c2 = __builtin_add_overflow(t, c, &s[i]);
    c = c1 | c2;
  }
  s[4] = c;
  Word r;
  divmod_wide(s, 5, m, nullptr, &r);
  return r;
}

Word mulmod(const Word& a, const Word& b, const Word& m) noexcept {
  if (m.is_zero()) return {};
  std::uint64_t p[8] = {};
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned __int128 t = static_cast<unsigned __int128>(a.w[i]) * b.w[j] + p[i + j] + carry;
      p[i + j] = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    p[i + 4] = static_cast<std::uint64_t>(carry);
  }
  Word r;
  divmod_wide(p, 8, m, nullptr, &r);
  return r;
}

Word exp(const Word& base, const Word& exponent) noexcept {
  Word result = 1;
  Word b = base;
  unsigned bits = exponent.bit_length();
  for (unsigned i = 0; i < bits; ++i) {
    if ((exponent.w[i / 64] >> (i % 64)) & 1) result = mul(result, b);
    if (i + 1 < bits) b = mul(b, b);
  }
  return result;
}

Word signextend(const Word& byte_index, const Word& x) noexcept {
  if (!byte_index.fits_u64() || byte_index.w[0] >= 31) return x;
  unsigned bit = static_cast<unsigned>(byte_index.w[0]) * 8 + 7;
  bool neg = (x.w[bit / 64] >> (bit % 64)) & 1;
  Word above = shl(Word(bit + 1), bit_not(Word{}));
  return neg ? bit_or(x, above) : bit_and(x, bit_not(above));
}

Word byte_at(const Word& index, const Word& x) noexcept {
  if (!index.fits_u64() || index.w[0] >= 32) return {};
  unsigned from_right = 31 - static_cast<unsigned>(index.w[0]);
  return (x.w[from_right / 8] >> (8 * (from_right % 8))) & 0xff;
}

Word shl(const Word& shift, const Word& x) noexcept {
  if (!shift.fits_u64() || shift.w[0] >= 256) return {};
  unsigned s = static_cast<unsigned>(shift.w[0]);
  unsigned limbs = s / 64, bits = s % 64;
  Word r;
  for (int i = 3; i >= static_cast<int>(limbs); --i) {
    std::uint64_t v = x.w[i - limbs] << bits;
    if (bits && i - static_cast<int>(limbs) - 1 >= 0) v |= x.w[i - limbs - 1] >> (64 - bits);
    r.w[i] = v;
  }
  return r;
}

Word shr(const Word& shift, const Word& x) noexcept {
  if (!shift.fits_u64() || shift.w[0] >= 256) return {};
  unsigned s = static_cast<unsigned>(shift.w[0]);
  unsigned limbs = s / 64, bits = s % 64;
  Word r;
  for (unsigned i = 0; i + limbs < 4; ++i) {
    std::uint64_t v = x.w[i + limbs] >> bits;
    if (bits && i + limbs + 1 < 4) v |= x.w[i + limbs + 1] << (64 - bits);
    r.w[i] = v;
  }
  return r;
}

Word sar(const Word& shift, const Word& x) noexcept {
  if (!x.negative()) return shr(shift, x);
  if (!shift.fits_u64() || shift.w[0] >= 256) return bit_not(Word{});
  // Shifting the complement right and complementing again fills with ones.
  return bit_not(shr(shift, bit_not(x)));
}

}  // namespace velta::evm
