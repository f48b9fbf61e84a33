#include "crypto/secret.hpp"

#include <sstream>

#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "crypto/test_support.hpp"

namespace velta::crypto {
namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(Secret, WipeZeroesFixedAndDynamicStorage) {
  SecretArray<32> fixed;
  random_bytes(fixed.span());
  fixed.data()[0] = 1;  // never all zero before the wipe
  fixed.wipe();
  EXPECT_TRUE(all_zero(fixed.data(), fixed.size()));

  SecretBytes dynamic(Bytes(48, 0xee));
  const std::uint8_t* storage = dynamic.data();
  dynamic.wipe();
  EXPECT_EQ(dynamic.size(), 48u);
  EXPECT_TRUE(all_zero(storage, 48));

  Ed25519KeyPair kp = ed25519_generate();
  kp.secret_key.wipe();
  EXPECT_TRUE(all_zero(kp.secret_key.data(), kp.secret_key.size()));
}

TEST(Secret, CopyMoveCompareAndNoPrinting) {
  SecretBytes a(Bytes{1, 2, 3});
  SecretBytes b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());
  SecretBytes c = std::move(b);
  EXPECT_EQ(c, a);
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(a == SecretBytes(Bytes{1, 2, 4}));
  EXPECT_FALSE(a == SecretBytes(Bytes{1, 2}));

  SecretArray<4> fixed(std::span<const std::uint8_t, 4>(std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  std::ostringstream os;
  os << fixed << ' ' << a;
  EXPECT_EQ(os.str(), "<secret: 4 bytes> <secret: 3 bytes>");
}

TEST(Random, FillsAndDiffers) {
  const auto a = random_array<32>();
  const auto b = random_array<32>();
  EXPECT_NE(a, b);
  EXPECT_FALSE(all_zero(a.data(), a.size()));
  random_bytes({});  // empty is fine
}

}  // namespace
}  // namespace velta::crypto
