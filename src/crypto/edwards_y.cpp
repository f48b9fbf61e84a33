#include "crypto/edwards_y.hpp"

namespace velta::crypto {
namespace {

// A field element as four little-endian 64-bit limbs, any value below 2^256.
using Fe = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Fe kFieldPrime{0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                         0x7fffffffffffffffULL};
// d = -121665 / 121666.
constexpr Fe kEdwardsD{0x75eb4dca135978a3ULL, 0x00700a4d4141d8abULL, 0x8cc740797779e898ULL,
                       0x52036cee2b6ffe73ULL};

// a + 38 * carry, folding overflow past 2^256 back in (2^256 = 38 mod p).
Fe edwards_fold(Fe a, std::uint64_t carry) {
  while (carry != 0) {
    u128 acc = static_cast<u128>(a[0]) + static_cast<u128>(carry) * 38;
    a[0] = static_cast<std::uint64_t>(acc);
    acc >>= 64;
    for (int i = 1; i < 4; ++i) {
      acc += a[i];
      a[i] = static_cast<std::uint64_t>(acc);
      acc >>= 64;
    }
    carry = static_cast<std::uint64_t>(acc);
  }
  return a;
}

Fe edwards_mul(const Fe& a, const Fe& b) {
  std::uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 acc = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(acc);
      carry = acc >> 64;
    }
    t[i + 4] = static_cast<std::uint64_t>(carry);
  }
  Fe r{};
  u128 acc = 0;
  for (int i = 0; i < 4; ++i) {
    acc += static_cast<u128>(t[i]) + static_cast<u128>(t[i + 4]) * 38;
    r[i] = static_cast<std::uint64_t>(acc);
    acc >>= 64;
  }
  return edwards_fold(r, static_cast<std::uint64_t>(acc));
}

bool edwards_at_least_prime(const Fe& a) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != kFieldPrime[i]) return a[i] > kFieldPrime[i];
  }
  return true;
}

// The value in [0, p).
Fe edwards_canonical(Fe a) {
  while (edwards_at_least_prime(a)) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 sub = static_cast<u128>(a[i]) - kFieldPrime[i] - borrow;
      a[i] = static_cast<std::uint64_t>(sub);
      borrow = (sub >> 64) != 0 ? 1 : 0;
    }
  }
  return a;
}

// a + k for a canonical a and small k, canonical again.
Fe edwards_add_small(Fe a, std::uint64_t k) {
  u128 acc = static_cast<u128>(a[0]) + k;
  a[0] = static_cast<std::uint64_t>(acc);
  for (int i = 1; i < 4 && (acc >> 64) != 0; ++i) {
    acc = static_cast<u128>(a[i]) + 1;
    a[i] = static_cast<std::uint64_t>(acc);
  }
  return edwards_canonical(a);
}

// a - 1 for a canonical a, canonical again.
Fe edwards_minus_one(Fe a) {
  if (a == Fe{}) {
    Fe r = kFieldPrime;
    r[0] -= 1;
    return r;
  }
  for (int i = 0; i < 4; ++i) {
    if (a[i]-- != 0) break;
  }
  return a;
}

// a^((p-1)/2): 1 for a non-zero square, 0 for 0, p-1 otherwise. The exponent 2^254 - 10
// has bits 253..0 set except bits 3 and 0.
Fe edwards_legendre(const Fe& a) {
  Fe result{1, 0, 0, 0};
  for (int bit = 253; bit >= 0; --bit) {
    result = edwards_mul(result, result);
    if (bit != 0 && bit != 3) result = edwards_mul(result, a);
  }
  return edwards_canonical(result);
}

}  // namespace

bool edwards_y_decompresses(const std::array<std::uint8_t, 32>& encoded) noexcept {
  Fe y{};
  for (int i = 0; i < 32; ++i) y[i / 8] |= static_cast<std::uint64_t>(encoded[i]) << (8 * (i % 8));
  y[3] &= 0x7fffffffffffffffULL;
  y = edwards_canonical(y);
  const Fe yy = edwards_canonical(edwards_mul(y, y));
  const Fe u = edwards_minus_one(yy);
  const Fe v = edwards_add_small(edwards_canonical(edwards_mul(kEdwardsD, yy)), 1);
  // u / v is a square exactly when u * v is (v is never 0: -1/d is not a square).
  const Fe chi = edwards_legendre(edwards_canonical(edwards_mul(u, v)));
  return chi[0] <= 1 && chi[1] == 0 && chi[2] == 0 && chi[3] == 0;
}

}  // namespace velta::crypto
