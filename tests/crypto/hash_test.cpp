#include "crypto/hash.hpp"

#include "crypto/test_support.hpp"

namespace velta::crypto {
namespace {

using test::as_bytes;
using test::hex;

constexpr std::string_view kNist448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(hex(sha256(as_bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(as_bytes(kNist448))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex(ripemd160(as_bytes(""))), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  EXPECT_EQ(hex(ripemd160(as_bytes("abc"))), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

TEST(Hash, KeccakIsTheEthereumVariant) {
  EXPECT_EQ(hex(keccak256(as_bytes(""))), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex(keccak256(as_bytes("abc"))), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // SHA3-256("") differs only by the padding byte.
  EXPECT_NE(hex(keccak256(as_bytes(""))), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

TEST(Hash, Blake2bOutputLengths) {
  EXPECT_EQ(test::hex(*blake2b(as_bytes(""), 32)),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(test::hex(*blake2b(as_bytes("abc"), 16)), "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(test::hex(*blake2b(as_bytes("abc"), 64)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_FALSE(blake2b(as_bytes("abc"), 15).has_value());
  EXPECT_FALSE(blake2b(as_bytes("abc"), 65).has_value());
}

TEST(Hash, IncrementalSha256MatchesOneShotAndRestarts) {
  Bytes data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
  const Hash32 expected = sha256(data);
  Sha256Hasher h;
  for (std::size_t step : {1u, 63u, 64u, 65u, 1000u}) {
    for (std::size_t pos = 0; pos < data.size(); pos += step) {
      h.update(ByteView(data).subspan(pos, std::min(step, data.size() - pos)));
    }
    EXPECT_EQ(h.finalize(), expected) << "step " << step;  // finalize starts over
  }
  EXPECT_EQ(h.finalize(), sha256(ByteView{}));
}

}  // namespace
}  // namespace velta::crypto
