#include "crypto/edwards_y.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "crypto/ed25519.hpp"
#include "crypto/sodium_init.hpp"

namespace velta::crypto {
namespace {

using Encoding = std::array<std::uint8_t, 32>;

// libsodium's point addition decodes both operands with its plain decompression (no
// canonical, small-order or subgroup test), so adding a point to itself tells whether it
// decompresses.
bool sodium_decompresses(const Encoding& e) {
  unsigned char sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, e.data(), e.data()) == 0;
}

Encoding encoding_of(std::uint64_t y_low, std::uint8_t top = 0) {
  Encoding e{};
  for (int i = 0; i < 8; ++i) e[i] = static_cast<std::uint8_t>(y_low >> (8 * i));
  e[31] = top;
  return e;
}

TEST(EdwardsY, AgreesWithSodiumOnRandomEncodings) {
  detail::ensure_sodium();
  std::mt19937_64 rng(7);
  int on_curve = 0;
  for (int n = 0; n < 2000; ++n) {
    Encoding e{};
    for (auto& b : e) b = static_cast<std::uint8_t>(rng());
    e[31] &= 0x7f;  // keep y below the prime (with overwhelming likelihood)
    const bool ours = edwards_y_decompresses(e);
    EXPECT_EQ(ours, sodium_decompresses(e)) << n;
    on_curve += ours ? 1 : 0;
  }
  // About half of all y-coordinates have a point.
  EXPECT_GT(on_curve, 850);
  EXPECT_LT(on_curve, 1150);
}

TEST(EdwardsY, GeneratedKeysPassAndTheSignBitIsIgnored) {
  for (int n = 0; n < 20; ++n) {
    const Ed25519KeyPair kp = ed25519_generate();
    Encoding e{};
    std::copy(kp.public_key.begin(), kp.public_key.end(), e.begin());
    EXPECT_TRUE(edwards_y_decompresses(e));
    e[31] ^= 0x80;
    EXPECT_TRUE(edwards_y_decompresses(e));
  }
}

TEST(EdwardsY, LenientCases) {
  // y = 1: the identity (small order) passes; y = 0: x^2 = -1 has roots.
  EXPECT_TRUE(edwards_y_decompresses(encoding_of(1)));
  EXPECT_TRUE(edwards_y_decompresses(encoding_of(0)));
  // y = p and y = p + 1 (not reduced) read as 0 and 1.
  Encoding p{};
  p.fill(0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  EXPECT_TRUE(edwards_y_decompresses(p));
  p[0] = 0xee;
  EXPECT_TRUE(edwards_y_decompresses(p));
  // y = 2 has no point.
  EXPECT_FALSE(edwards_y_decompresses(encoding_of(2)));
  EXPECT_FALSE(sodium_decompresses(encoding_of(2)));
}

}  // namespace
}  // namespace velta::crypto
