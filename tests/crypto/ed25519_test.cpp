#include "crypto/ed25519.hpp"

#include "crypto/test_support.hpp"

namespace velta::crypto {
namespace {

using test::as_bytes;
using test::hex;
using test::unhex;

TEST(Ed25519, Rfc8032FirstVector) {
  const auto seed = test::unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Ed25519KeyPair kp = ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
  EXPECT_EQ(hex(kp.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex(kp.seed().view()), hex(seed));
  const Ed25519Signature sig = ed25519_sign(kp, ByteView{});
  EXPECT_EQ(hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46"
            "bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(kp.public_key, ByteView{}, sig));
  EXPECT_TRUE(ed25519_is_valid_point(kp.public_key));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  const Ed25519KeyPair a = ed25519_generate();
  const Ed25519KeyPair b = ed25519_generate();
  EXPECT_NE(a.public_key, b.public_key);
  const auto msg = as_bytes("transfer 10 tessel");
  Ed25519Signature sig = ed25519_sign(a, msg);
  EXPECT_TRUE(ed25519_verify(a.public_key, msg, sig));
  EXPECT_FALSE(ed25519_verify(b.public_key, msg, sig));
  EXPECT_FALSE(ed25519_verify(a.public_key, as_bytes("transfer 11 tessel"), sig));
  // Wrong lengths are invalid, not errors.
  EXPECT_FALSE(ed25519_verify(ByteView(a.public_key).first(31), msg, sig));
  EXPECT_FALSE(ed25519_verify(a.public_key, msg, ByteView(sig).first(63)));
  sig[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(a.public_key, msg, sig));
}

TEST(Ed25519, StrictRefusals) {
  const Ed25519KeyPair kp = ed25519_generate();
  const auto msg = as_bytes("m");
  const Ed25519Signature sig = ed25519_sign(kp, msg);

  // S + L (the group order) is the same scalar, not in canonical form.
  const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Ed25519Signature high = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = unsigned(high[32 + i]) + order[i] + carry;
    high[32 + i] = std::uint8_t(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(ed25519_verify(kp.public_key, msg, high));

  // The neutral element (small order) and a non-canonical encoding of y = p (= 0 mod p).
  const Bytes identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes noncanonical = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (const Bytes& key : {identity, noncanonical}) {
    EXPECT_FALSE(ed25519_is_valid_point(key)) << hex(key);
    EXPECT_FALSE(ed25519_verify(key, msg, sig)) << hex(key);
    for (int round = 0; round < 2; ++round) EXPECT_FALSE(ed25519_is_valid_point_memo(key)) << hex(key);
  }
  EXPECT_FALSE(ed25519_is_valid_point(ByteView(kp.public_key).first(31)));
  EXPECT_FALSE(ed25519_is_valid_point_memo(ByteView(kp.public_key).first(31)));
  // The memo answers as the check does, first time and again.
  for (std::uint32_t i = 0; i < 2'000; ++i) {
    Ed25519Seed seed;
    std::memcpy(seed.data(), &i, sizeof i);
    const auto key = ed25519_keypair_from_seed(seed).public_key;
    ASSERT_TRUE(ed25519_is_valid_point_memo(key)) << i;
  }
  EXPECT_TRUE(ed25519_is_valid_point_memo(kp.public_key));
  EXPECT_TRUE(ed25519_is_valid_point_memo(kp.public_key));
}

TEST(Ed25519, WycheproofSingleAndBatchAgree) {
  const auto doc = test::load_vectors("wycheproof/ed25519_test.json");
  struct Case {
    int id;
    Bytes pk, msg, sig;
    bool valid;
  };
  std::vector<Case> cases;
  for (const auto& group : doc["testGroups"]) {
    const Bytes pk = unhex(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      cases.push_back({t["tcId"].get<int>(), pk, unhex(t["msg"].get<std::string>()),
                       unhex(t["sig"].get<std::string>()), t["result"].get<std::string>() == "valid"});
    }
  }
  ASSERT_EQ(cases.size(), doc["numberOfTests"].get<std::size_t>());

  std::vector<Ed25519BatchItem> items;
  bool all = true;
  for (const Case& c : cases) {
    EXPECT_EQ(ed25519_verify(c.pk, c.msg, c.sig), c.valid) << "tcId " << c.id;
    items.push_back({c.pk, c.msg, c.sig});
    all = all && c.valid;
  }
  const Ed25519BatchResult batch = ed25519_verify_batch(items);
  ASSERT_EQ(batch.valid.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(batch.valid[i] != 0, cases[i].valid) << "batch tcId " << cases[i].id;
  }
  EXPECT_EQ(batch.all_valid, all);
  EXPECT_FALSE(all);  // the file holds invalid cases
}

TEST(Ed25519, BatchVerdicts) {
  EXPECT_TRUE(ed25519_verify_batch({}).all_valid);
  const Ed25519KeyPair kp = ed25519_generate();
  std::vector<Bytes> msgs;
  std::vector<Ed25519Signature> sigs;
  for (int i = 0; i < 40; ++i) {
    msgs.push_back(Bytes(std::size_t(i), std::uint8_t(i)));
    sigs.push_back(ed25519_sign(kp, msgs.back()));
  }
  std::vector<Ed25519BatchItem> items;
  for (int i = 0; i < 40; ++i) items.push_back({kp.public_key, msgs[i], sigs[i]});
  auto ok = ed25519_verify_batch(items);
  EXPECT_TRUE(ok.all_valid);
  EXPECT_EQ(ok.valid, std::vector<std::uint8_t>(40, 1));

  items[17].message = msgs[18];
  auto bad = ed25519_verify_batch(items);
  EXPECT_FALSE(bad.all_valid);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bad.valid[i], i == 17 ? 0 : 1) << i;
}

// Every way a batch is split (on the calling thread, one piece per thread, finer pieces)
// keeps each verdict in its place.
TEST(Ed25519, BatchVerdictsAtEverySplit) {
  const Ed25519KeyPair kp = ed25519_generate();
  std::vector<Bytes> msgs;
  std::vector<Ed25519Signature> sigs;
  for (int i = 0; i < 300; ++i) {
    msgs.push_back(Bytes(8, std::uint8_t(i)));
    msgs.back()[0] = std::uint8_t(i >> 8);
    sigs.push_back(ed25519_sign(kp, msgs.back()));
  }
  for (std::size_t n : {1u, 3u, 4u, 9u, 300u}) {
    std::vector<Ed25519BatchItem> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back({kp.public_key, msgs[i], sigs[i]});
    items[n - 1].signature = sigs[(n + 1) % 300];
    const auto r = ed25519_verify_batch(items);
    EXPECT_FALSE(r.all_valid) << n;
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(r.valid[i], i + 1 == n ? 0 : 1) << n << " item " << i;
  }
}

}  // namespace
}  // namespace velta::crypto
