#include "blockchain/block_signature.hpp"

#include <gtest/gtest.h>

#include "signed_block.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::blockchain {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;

constexpr const char* kActivationVar = "VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT";

TEST(BlockSigningMessages, LegacyTextAndEnvelopeLayout) {
  Block b;
  b.hash = "h";
  b.parent_hash = "p";
  b.previous_hash = "q";
  b.slot = 1000;
  b.tx_root = "t";
  b.leader_pubkey = "L";
  b.validator = "V";
  b.transactions.resize(2);
  EXPECT_EQ(legacy_block_signing_message(b), "BLOCK-h-p-1000-t-none-L-2");
  b.state_root = "s";
  EXPECT_EQ(legacy_block_signing_message(b), "BLOCK-h-p-1000-t-s-L-2");

  b.state_root.reset();
  const Bytes env = block_signing_envelope(b);
  // Tag, then three one-byte texts (9 bytes each), slot, timestamp, tx_root.
  ASSERT_GE(env.size(), 24u + 27 + 16 + 9 + 1);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 24), "VELTA_BLOCK_SIGNATURE_V3");
  EXPECT_EQ(env[24], 1);  // length of hash, little-endian
  EXPECT_EQ(env[32], 'h');
  EXPECT_EQ(env[24 + 27], 1000 % 256);
  EXPECT_EQ(env[24 + 27 + 16 + 9], 0);  // absent state_root
  // leader, validator (9 each), tx count, difficulty, poh (8 bytes: empty), tick_count, stub.
  EXPECT_EQ(env.size(), 24u + 27 + 16 + 9 + 1 + 18 + 16 + 8 + 4 + 1);
}

TEST(VerifyBlockSignature, MessageFormFollowsTheActivationSlot) {
  const auto kp = test::leader_key();
  ScopedEnv env(kActivationVar, "2000");
  Block before = test::signed_block(kp, 5, 1999);  // signed over the legacy text
  const std::string legacy = legacy_block_signing_message(before);
  EXPECT_EQ(block_signing_message(before), Bytes(legacy.begin(), legacy.end()));
  EXPECT_TRUE(verify_block_signature(before, before.leader_pubkey));
  Block after = test::signed_block(kp, 5, 2000);  // signed over the envelope
  EXPECT_EQ(block_signing_message(after), block_signing_envelope(after));
  EXPECT_TRUE(verify_block_signature(after, after.leader_pubkey));
  FIRST_SIGNED_BLOCK_INDEX.store(100);
  EXPECT_TRUE(verify_block_signature(after, after.leader_pubkey));
  EXPECT_EQ(FIRST_SIGNED_BLOCK_INDEX.load(), 5u);
}

TEST(VerifyBlockSignature, Rejections) {
  const auto kp = test::leader_key();
  ScopedEnv env(kActivationVar, std::nullopt);
  const Block good = test::signed_block(kp, 5, 1000);
  const std::string key = good.leader_pubkey;

  struct Case {
    const char* name;
    std::function<void(Block&, std::string&)> change;
    bool accepted;
    const char* log;  // nullptr: no line
  };
  const Case cases[] = {
      {"genesis with blank signature", [](Block& b, std::string&) { b.index = 0, b.signature = "   "; }, true, nullptr},
      {"blank signature", [](Block& b, std::string&) { b.signature = "   "; }, false, nullptr},
      {"short", [](Block& b, std::string&) { b.signature = "123456789"; }, false,
       "Block 5 (slot 1000) has malformed short signature data"},
      {"bad key", [](Block&, std::string& k) { k = "0OIl"; }, false, "Invalid public key format."},
      {"not base58", [](Block& b, std::string&) { b.signature = "0000000000000"; }, false,
       "Block 5 signature is not valid Base58. Rejecting block."},
      {"63 bytes", [](Block& b, std::string&) { b.signature = util::base58_encode(Bytes(63, 1)); }, false,
       "Block 5 signature has wrong length (63 bytes, expected 64). Rejecting block."},
      {"31-byte key", [](Block&, std::string& k) { k = util::base58_encode(Bytes(31, 1)); }, false,
       "Invalid Ed25519 public key."},
      {"high bits", [](Block& b, std::string&) {
         auto sig = *util::base58_decode(b.signature);
         sig[63] = 0xE0;
         b.signature = util::base58_encode(sig);
       }, false, "do not decode to a valid Ed25519 signature"},
      {"another block's signature", [](Block& b, std::string&) { b.slot += 1; }, false, nullptr},
  };
  for (const auto& c : cases) {
    Block b = good;
    std::string k = key;
    c.change(b, k);
    CapturedLog log;
    EXPECT_EQ(verify_block_signature(b, k), c.accepted) << c.name;
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.name;
    }
  }
}

TEST(VerifyBlockSignature, LegacySignatureAfterActivationWarnsThrottled) {
  const auto kp = test::leader_key();
  ScopedEnv env(kActivationVar, std::nullopt);
  Block b = test::signed_block(kp, 5, 1000);
  const std::string legacy = legacy_block_signing_message(b);
  b.signature = util::base58_encode(crypto::ed25519_sign(kp, Bytes(legacy.begin(), legacy.end())));
  CapturedLog log;
  EXPECT_FALSE(verify_block_signature(b, b.leader_pubkey));
  EXPECT_FALSE(verify_block_signature(b, b.leader_pubkey));
  EXPECT_EQ(log.count("[throttled] Block 5 slot 1000 carries a valid legacy signature but strict block-v3 envelopes "
                      "activate at slot 0."),
            1u);
}

}  // namespace
}  // namespace velta::blockchain
