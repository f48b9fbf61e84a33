#include "vornic/vote_compact.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "codec/ed25519_point.hpp"
#include "util/hex.hpp"

namespace velta::vornic {
namespace {

Ed25519PublicKeyBytes real_key() {
  Ed25519PublicKeyBytes pk{};
  std::array<std::uint8_t, 64> sk{};
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_keypair(pk.data(), sk.data());
  return pk;
}

SignedVote vote() {
  SignedVote v;
  v.slot = 12;
  v.block_hash.fill(1);
  v.parent_hash.fill(2);
  v.validator = real_key();
  v.lockout = 4;
  v.signature.fill(0x1F);
  v.timestamp = 1'700'000'000;
  v.is_yes = true;
  return v;
}

// Offsets in a SignedVote encoding.
constexpr std::size_t kValidatorCount = 72, kValidatorKey = 80, kSignatureLast = 183, kIsYes = 192;

TEST(SignedVoteCompact, SizesAndForms) {
  SignedVote v = vote();
  auto bytes = encode_signed_vote(v);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 196u);
  EXPECT_EQ(util::hex_encode(ByteView(*bytes).subspan(kValidatorCount, 8)), "2000000000000000");
  EXPECT_EQ(*decode_signed_vote(*bytes), v);
  v.bls_signature = Bytes(96, 5);
  EXPECT_EQ(encode_signed_vote(v)->size(), 300u);
  v.bls_pubkey = Bytes(48, 6);
  v.bls_pubkey_sig = Bytes(64, 7);
  auto full = *encode_signed_vote(v);
  EXPECT_EQ(*decode_signed_vote(full), v);
  EXPECT_EQ(*encode_signed_vote(*decode_signed_vote(full)), full);

  std::vector<SignedVote> votes{vote(), v};
  auto list = encode_signed_votes(votes);
  ASSERT_TRUE(list);
  EXPECT_EQ(*decode_signed_votes(*list), votes);
}

TEST(SignedVoteCompact, MalformedInputs) {
  const Bytes base = *encode_signed_vote(vote());
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = base;
    b[at] = value;
    return b;
  };
  // A key counted 33: the 33 bytes are read, then refused.
  Bytes long_key(base.begin(), base.begin() + kValidatorCount);
  const Bytes count33 = *util::hex_decode("2100000000000000");
  long_key.insert(long_key.end(), count33.begin(), count33.end());
  long_key.insert(long_key.end(), base.begin() + kValidatorKey, base.begin() + kValidatorKey + 32);
  long_key.push_back(0);
  long_key.insert(long_key.end(), base.begin() + kValidatorKey + 32, base.end());
  // y = p is not a field element; y = 2 is not on the curve.
  auto with_key = [&](std::string_view key_hex) {
    Bytes b = base;
    const Bytes key = *util::hex_decode(key_hex);
    std::copy(key.begin(), key.end(), b.begin() + kValidatorKey);
    return b;
  };
  const Bytes not_canonical = with_key("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Bytes off_curve = with_key("0200000000000000000000000000000000000000000000000000000000000000");

  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"key counted 33", long_key, "Ed25519 public key must be 32 bytes, got 33"},
      {"key count beyond input", with(kValidatorCount + 4, 1), "io error: "},
      {"key y = p", not_canonical, "Cannot decompress Edwards point"},
      {"key off the curve", off_curve, "Cannot decompress Edwards point"},
      {"signature last byte 0x20", with(kSignatureLast, 0x20), "signature error"},
      {"is_yes 2", with(kIsYes, 2), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bls tag 2", with(kIsYes + 1, 2), "tag for enum is not valid, found 2"},
      {"cut short", Bytes(base.begin(), base.end() - 1), "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto d = decode_signed_vote(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message, c.expected) << c.name;
  }
  EXPECT_TRUE(decode_signed_vote(with(kSignatureLast, 0x1F)));
}

TEST(VoteMessageCompact, SizesRoundTripAndErrors) {
  VoteMessage m;
  EXPECT_EQ(encode_vote_message(m)->size(), 52u);
  m.block_hash = std::string(64, 'a');
  m.validator_pubkey = "key";
  m.vote = true;
  m.bls_pubkey = "";
  auto bytes = *encode_vote_message(m);
  EXPECT_EQ(*decode_vote_message(bytes), m);
  Bytes bad = *encode_vote_message(VoteMessage{});
  bad[32] = 2;  // vote
  EXPECT_EQ(decode_vote_message(bad).error().message,
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

TEST(Ed25519Point, AgreesWithTheCurve) {
  ASSERT_GE(sodium_init(), 0);
  // Base point, identity, and the identity with its sign bit set.
  std::array<std::uint8_t, 32> p{};
  ASSERT_TRUE(util::hex_decode_into("5866666666666666666666666666666666666666666666666666666666666666", p));
  EXPECT_TRUE(codec::ed25519_point_is_valid(p));
  p = {};
  p[0] = 1;
  EXPECT_TRUE(codec::ed25519_point_is_valid(p));
  p[31] = 0x80;
  EXPECT_FALSE(codec::ed25519_point_is_valid(p));
  // Generated keys are points; whatever the library accepts, so do we; what we refuse,
  // the library refuses.
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    EXPECT_TRUE(codec::ed25519_point_is_valid(real_key()));
    std::array<std::uint8_t, 32> r{};
    randombytes_buf(r.data(), r.size());
    const bool ours = codec::ed25519_point_is_valid(r);
    if (crypto_core_ed25519_is_valid_point(r.data()) == 1) {
      EXPECT_TRUE(ours);
    }
    if (!ours) {
      ++refused;
      EXPECT_EQ(crypto_core_ed25519_is_valid_point(r.data()), 0);
    }
  }
  // About half of all y values have no x.
  EXPECT_GT(refused, 100);
  EXPECT_LT(refused, 300);
}

}  // namespace
}  // namespace velta::vornic
