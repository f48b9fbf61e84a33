#include "crypto/secp256k1.hpp"

#include <optional>

#include "crypto/hash.hpp"
#include "crypto/test_support.hpp"

namespace velta::crypto {
namespace {

using test::hex;
using test::unhex;

const Secp256k1Scalar kOrder =
    test::unhex_array<32>("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

Secp256k1Scalar from_decimal(std::string_view text) {
  Secp256k1Scalar out{};
  for (char c : text) {
    unsigned carry = unsigned(c - '0');
    for (int i = 31; i >= 0; --i) {
      unsigned v = out[i] * 10u + carry;
      out[i] = std::uint8_t(v);
      carry = v >> 8;
    }
  }
  return out;
}

Secp256k1Scalar order_minus(const Secp256k1Scalar& x) {
  Secp256k1Scalar out{};
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int v = int(kOrder[i]) - int(x[i]) - borrow;
    borrow = v < 0;
    out[i] = std::uint8_t(v + (borrow ? 256 : 0));
  }
  return out;
}

Secp256k1Scalar small(std::uint8_t v) {
  Secp256k1Scalar out{};
  out[31] = v;
  return out;
}

Bytes concat(const Secp256k1Scalar& r, const Secp256k1Scalar& s) {
  Bytes out(r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes compress(const Secp256k1PublicKey& key) {
  Bytes out(key.begin(), key.begin() + 33);
  out[0] = (key[64] & 1) ? 0x03 : 0x02;
  return out;
}

class Eip155 : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto doc = test::load_vectors("eip155_legacy.json");
    unsigned_rlp_ = unhex(doc["unsigned_rlp"].get<std::string>());
    signing_hash_ = doc["signing_hash"].get<std::string>();
    v_ = doc["v"].get<unsigned>();
    r_ = from_decimal(doc["r"].get<std::string>());
    s_ = from_decimal(doc["s"].get<std::string>());
    sender_ = doc["sender"].get<std::string>();
  }
  unsigned recovery_id() const { return v_ - 35 - 2 * ((v_ - 35) / 2); }
  Hash32 digest() const { return keccak256(unsigned_rlp_); }

  Bytes unsigned_rlp_;
  std::string signing_hash_, sender_;
  unsigned v_ = 0;
  Secp256k1Scalar r_{}, s_{};
};

TEST_F(Eip155, SenderRecoveredAndSignatureVerifies) {
  ASSERT_EQ(hex(digest()), signing_hash_);
  ASSERT_EQ(v_, 37u);  // chain id 1, recovery id 0
  auto key = secp256k1_recover(digest(), r_, s_, recovery_id());
  ASSERT_TRUE(key.has_value()) << secp256k1_error_text(key.error());
  EXPECT_EQ(key->at(0), 0x04);
  EXPECT_EQ("0x" + hex(eth_address(*key)), sender_);

  const Bytes sig = concat(r_, s_);
  EXPECT_TRUE(secp256k1_verify(*key, digest(), sig).has_value());
  EXPECT_TRUE(secp256k1_verify(compress(*key), digest(), sig).has_value());
  Hash32 other = digest();
  other[0] ^= 1;
  auto wrong = secp256k1_verify(*key, other, sig);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), Secp256k1Error::VerificationFailed);

  // The other recovery id gives another key.
  auto flipped = secp256k1_recover(digest(), r_, s_, recovery_id() ^ 1);
  ASSERT_TRUE(flipped.has_value());
  EXPECT_NE(*flipped, *key);
}

TEST_F(Eip155, MalleatedHighSRefused) {
  const Secp256k1Scalar high = order_minus(s_);
  for (unsigned id : {0u, 1u}) {
    auto r = secp256k1_recover(digest(), r_, high, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Secp256k1Error::HighS);
  }
  auto key = secp256k1_recover(digest(), r_, s_, recovery_id());
  ASSERT_TRUE(key.has_value());
  auto v = secp256k1_verify(*key, digest(), concat(r_, high));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), Secp256k1Error::HighS);
}

TEST_F(Eip155, RecoveryRefusals) {
  const Secp256k1Scalar n_minus_1 = order_minus(small(1));
  struct Case {
    const char* name;
    Secp256k1Scalar r, s;
    unsigned id;
    Secp256k1Error error;
  };
  const Case cases[] = {
      {"r zero", Secp256k1Scalar{}, s_, 0, Secp256k1Error::InvalidSignature},
      {"s zero", r_, Secp256k1Scalar{}, 0, Secp256k1Error::InvalidSignature},
      {"r = n", kOrder, s_, 0, Secp256k1Error::InvalidSignature},
      {"s = n", r_, kOrder, 0, Secp256k1Error::InvalidSignature},
      {"recovery id 4", r_, s_, 4, Secp256k1Error::BadRecoveryId},
      {"x = 5 not on the curve", small(5), s_, 0, Secp256k1Error::RecoveryFailed},
      {"r + n not below p", n_minus_1, s_, 2, Secp256k1Error::RecoveryFailed},
  };
  for (const Case& c : cases) {
    auto r = secp256k1_recover(digest(), c.r, c.s, c.id);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Secp256k1, PublicKeyParsing) {
  const Bytes key = unhex(
      "04b838ff44e5bc177bf21189d0766082fc9d843226887fc9760371100b7ee20a6f"
      "f0c9d75bfba7b31a6bca1974496eeb56de357071955d83c4b1badaa0b21832e9");
  const Hash32 digest{};
  const Bytes sig = concat(small(1), small(1));
  // A well-formed key reaches the signature check.
  EXPECT_EQ(secp256k1_verify(key, digest, sig).error(), Secp256k1Error::VerificationFailed);

  Bytes hybrid = key;
  hybrid[0] = (key[64] & 1) ? 0x07 : 0x06;
  Bytes off_curve = key;
  off_curve[64] ^= 1;
  Bytes bad_prefix(key.begin(), key.begin() + 33);
  bad_prefix[0] = 0x04;
  for (const Bytes& k : {hybrid, off_curve, bad_prefix, Bytes(key.begin(), key.end() - 1), Bytes{}}) {
    auto r = secp256k1_verify(k, digest, sig);
    ASSERT_FALSE(r.has_value()) << hex(k);
    EXPECT_EQ(r.error(), Secp256k1Error::InvalidPublicKey) << hex(k);
  }
  EXPECT_EQ(secp256k1_verify(key, digest, ByteView(sig).first(63)).error(),
            Secp256k1Error::InvalidSignature);
}

// Strict DER (as the bitcoin variant requires): SEQUENCE of two minimal non-negative
// INTEGERs, short lengths, nothing trailing. Gives r || s or nothing.
std::optional<Bytes> parse_der(const Bytes& der) {
  std::size_t pos = 0;
  auto byte = [&](std::uint8_t& out) {
    if (pos >= der.size()) return false;
    out = der[pos++];
    return true;
  };
  std::uint8_t tag, len;
  if (!byte(tag) || tag != 0x30 || !byte(len) || len >= 0x80 || len != der.size() - 2) return std::nullopt;
  Bytes out;
  for (int k = 0; k < 2; ++k) {
    if (!byte(tag) || tag != 0x02 || !byte(len) || len >= 0x80 || len == 0 || pos + len > der.size()) {
      return std::nullopt;
    }
    const std::uint8_t* p = der.data() + pos;
    std::size_t n = len;
    pos += len;
    if (p[0] & 0x80) return std::nullopt;                            // negative
    if (n > 1 && p[0] == 0 && !(p[1] & 0x80)) return std::nullopt;  // not minimal
    if (p[0] == 0 && n > 1) ++p, --n;
    if (n > 32) return std::nullopt;  // at least 2^256, above the order
    Bytes part(32 - n, 0);
    part.insert(part.end(), p, p + n);
    out.insert(out.end(), part.begin(), part.end());
  }
  if (pos != der.size()) return std::nullopt;
  return out;
}

TEST(Secp256k1, WycheproofBitcoinVerify) {
  const auto doc = test::load_vectors("wycheproof/ecdsa_secp256k1_sha256_bitcoin_test.json");
  std::size_t count = 0, valid = 0;
  for (const auto& group : doc["testGroups"]) {
    ASSERT_EQ(group["sha"].get<std::string>(), "SHA-256");
    const Bytes key = unhex(group["publicKey"]["uncompressed"].get<std::string>());
    for (const auto& t : group["tests"]) {
      ++count;
      const int id = t["tcId"].get<int>();
      const bool expected = t["result"].get<std::string>() == "valid";
      const Hash32 digest = sha256(unhex(t["msg"].get<std::string>()));
      const auto rs = parse_der(unhex(t["sig"].get<std::string>()));
      const bool got = rs.has_value() && secp256k1_verify(key, digest, *rs).has_value();
      EXPECT_EQ(got, expected) << "tcId " << id << " " << t["comment"].get<std::string>();
      valid += got;
    }
  }
  EXPECT_EQ(count, doc["numberOfTests"].get<std::size_t>());
  EXPECT_GT(valid, 0u);
}

}  // namespace
}  // namespace velta::crypto
