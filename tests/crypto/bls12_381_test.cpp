#include "crypto/bls12_381/bls12_381.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velta::crypto::bls {
namespace {

using test::as_bytes;
using test::hex;
using test::unhex;

constexpr std::string_view kGeneratorHex =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
constexpr std::string_view kDst = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_";

SecretKey small_secret(std::uint8_t v) {
  SecretKey sk;
  sk.data()[31] = v;
  return sk;
}

bool verify_case(const nlohmann::json& group, const nlohmann::json& t) {
  const std::string type = group["type"].get<std::string>();
  const std::string dst = group.contains("ciphersuite") ? group["ciphersuite"].get<std::string>() : "";
  if (type == "BlsHashToG2") {
    const Bytes msg = unhex(t["msg"].get<std::string>());
    return hex(hash_to_g2(msg, group["dst"].get<std::string>())) == t["expected"].get<std::string>();
  }
  const Bytes sig = unhex(t["sig"].get<std::string>());
  if (type == "BlsSigVerify") {
    auto pk = PublicKey::from_bytes(unhex(group["publicKey"]["pk"].get<std::string>()));
    return pk && verify(*pk, unhex(t["msg"].get<std::string>()), sig, dst);
  }
  std::vector<PublicKey> keys;
  for (const auto& k : t["pubkeys"]) {
    auto pk = PublicKey::from_bytes(unhex(k.get<std::string>()));
    if (!pk) return false;
    keys.push_back(*pk);
  }
  std::vector<Bytes> msgs;
  for (const auto& m : t["messages"]) msgs.push_back(unhex(m.get<std::string>()));
  std::vector<ByteView> views(msgs.begin(), msgs.end());
  return aggregate_verify(keys, views, sig, dst);
}

TEST(Bls12381, WycheproofVectors) {
  for (const char* file : {"wycheproof/bls_hash_to_g2_test.json", "wycheproof/bls_sig_g2_basic_verify_test.json",
                           "wycheproof/bls_sig_g2_pop_verify_test.json",
                           "wycheproof/bls_sig_g2_aggregate_verify_test.json"}) {
    const auto doc = test::load_vectors(file);
    std::size_t count = 0;
    for (const auto& group : doc["testGroups"]) {
      for (const auto& t : group["tests"]) {
        ++count;
        EXPECT_EQ(verify_case(group, t), t["result"].get<std::string>() == "valid")
            << file << " tcId " << t["tcId"].get<int>() << " " << t["comment"].get<std::string>();
      }
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<std::size_t>()) << file;
  }
}

TEST(Bls12381, PublicKeyDecodingRefusals) {
  const Bytes good = unhex(kGeneratorHex);
  ASSERT_TRUE(PublicKey::from_bytes(good));
  auto with_first = [&](std::uint8_t first) {
    Bytes b = good;
    b[0] = first;
    return b;
  };
  Bytes identity(48, 0);
  identity[0] = 0xc0;
  Bytes x_is_p = unhex(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");
  x_is_p[0] |= 0x80;
  Bytes off_curve(48, 0);  // x = 1: 1 + 4 is not a square
  off_curve[0] = 0x80;
  off_curve[47] = 1;
  Bytes outside_subgroup(48, 0);  // x = 0: (0, 2) lies on the curve, outside the subgroup
  outside_subgroup[0] = 0x80;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"uncompressed flag missing", with_first(good[0] & 0x7f)},
      {"identity flag on a point", with_first(good[0] | 0x40)},
      {"identity with sign flag", with_first(0xe0)},
      {"identity with x bits", [&] { Bytes b = identity; b[47] = 1; return b; }()},
      {"identity", identity},
      {"x equal to p", x_is_p},
      {"off the curve", off_curve},
      {"outside the subgroup", outside_subgroup},
      {"short", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(PublicKey::from_bytes(c.bytes)) << c.name;
  // The other y with the same x decodes too (the negated generator).
  EXPECT_TRUE(PublicKey::from_bytes(with_first(good[0] ^ 0x20)));
}

TEST(Bls12381, SignatureDecodingRefusals) {
  const auto sig = sign(small_secret(7), as_bytes("m"), kDst);
  EXPECT_TRUE(signature_is_valid_point(sig));
  Bytes no_flag(sig.begin(), sig.end());
  no_flag[0] &= 0x7f;
  Bytes x_is_p = unhex(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");
  x_is_p[0] |= 0x80;
  x_is_p.resize(96, 0);
  EXPECT_FALSE(signature_is_valid_point(no_flag));
  EXPECT_FALSE(signature_is_valid_point(x_is_p));
  EXPECT_FALSE(signature_is_valid_point(Bytes(sig.begin(), sig.begin() + 48)));
}

TEST(Bls12381, SecretOneGivesTheGenerator) {
  EXPECT_EQ(hex(sk_to_pk(small_secret(1)).bytes()), kGeneratorHex);
}

TEST(Bls12381, KeygenIsDeterministicAndSignaturesVerify) {
  Bytes ikm(32, 0x11);
  auto a = keygen(ikm);
  auto b = keygen(ikm);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  ikm[0] ^= 1;
  auto c = keygen(ikm);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(keygen(Bytes(31, 1)));

  const PublicKey pk = sk_to_pk(*a);
  const PublicKey other = sk_to_pk(*c);
  const auto sig = sign(*a, as_bytes("vote"), kDst);
  EXPECT_TRUE(verify(pk, as_bytes("vote"), sig, kDst));
  EXPECT_FALSE(verify(pk, as_bytes("votf"), sig, kDst));
  EXPECT_FALSE(verify(other, as_bytes("vote"), sig, kDst));
  EXPECT_FALSE(verify(pk, as_bytes("vote"), sig, "OTHER_TAG"));
  ASSERT_TRUE(PublicKey::from_bytes(pk.bytes()));
  EXPECT_EQ(PublicKey::from_bytes(pk.bytes())->bytes(), pk.bytes());
}

TEST(Bls12381, AggregateAddsPoints) {
  const auto s5 = sign(small_secret(5), as_bytes("m"), kDst);
  const auto s10 = sign(small_secret(10), as_bytes("m"), kDst);
  const SignatureBytes pair[] = {s5, s5};
  auto sum = aggregate(pair);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, s10);

  SignatureBytes broken = s5;
  broken[0] &= 0x7f;
  const SignatureBytes three[] = {s5, broken, s10};
  auto bad = aggregate(three);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "DecodeFailed");
  EXPECT_EQ(bad.error().failed, 1u);
  EXPECT_EQ(bad.error().total, 3u);

  // Two keys over one message: the aggregate checks against both keys, not against one.
  const PublicKey keys[] = {sk_to_pk(small_secret(5)), sk_to_pk(small_secret(10))};
  const SignatureBytes both[] = {s5, s10};
  auto agg = aggregate(both);
  ASSERT_TRUE(agg);
  EXPECT_TRUE(fast_aggregate_verify(keys, as_bytes("m"), *agg, kDst));
  EXPECT_FALSE(fast_aggregate_verify(std::span(keys, 1), as_bytes("m"), *agg, kDst));
  EXPECT_FALSE(fast_aggregate_verify({}, as_bytes("m"), *agg, kDst));
}

}  // namespace
}  // namespace velta::crypto::bls
