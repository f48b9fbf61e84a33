#include "transaction/signature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "transaction/tx_v4.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"

namespace velta::transaction {
namespace {

using test_support::ScopedEnv;

crypto::Ed25519KeyPair signer(std::uint8_t first) {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(first + i);
  return crypto::ed25519_keypair_from_seed(seed);
}

Transaction unsigned_transfer(const crypto::Ed25519KeyPair& kp) {
  Transaction t;
  t.recent_blockhash.fill(0x11);
  t.from = util::base58_encode(kp.public_key);
  t.public_key = t.from;
  t.to = util::base58_encode(signer(90).public_key);
  t.amount = 42;
  t.fee = 5000;
  t.last_valid_slot = 100;
  t.timestamp = 1'700'000'000'000;
  return t;
}

enum class Form { Canonical, Compact };

Transaction signed_transfer(Form form, std::uint8_t key = 1) {
  auto kp = signer(key);
  Transaction t = unsigned_transfer(kp);
  Bytes msg = form == Form::Canonical ? canonical_signing_message(t, false) : *compact_signing_message(t);
  t.signature = util::base58_encode(crypto::ed25519_sign(kp, msg));
  return t;
}

TEST(VerifyNativeSignature, EitherFormPassesWhicheverIsTriedFirst) {
  for (Form form : {Form::Canonical, Form::Compact}) {
    for (bool compact_first : {false, true}) {
      SigMemo memo;
      auto st = verify_native_signature(signed_transfer(form), compact_first, memo);
      EXPECT_TRUE(st) << "form " << static_cast<int>(form) << " compact_first " << compact_first << ": " << st.error();
    }
  }
}

TEST(VerifyNativeSignature, DoubleFailureAnswersTheCanonicalError) {
  SigMemo memo;
  Transaction t = signed_transfer(Form::Canonical);
  t.transaction_type = TransactionType::StakeDelegate;  // no compact form; the signature no longer matches
  EXPECT_EQ(verify_compact_form(t, memo).error(), "compact encoding not applicable");
  for (bool compact_first : {false, true}) {
    auto st = verify_native_signature(t, compact_first, memo);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("signature verification failed") || st.error() == "invalid signature (cached)")
        << st.error();
  }
}

TEST(VerifySignature, RefusalTexts) {
  auto kp = signer(3);
  const Bytes msg = {1, 2, 3};
  Bytes sig64(64, 0x05);
  auto secp_g = *util::hex_decode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  struct Case {
    const char* name;
    std::function<void(Transaction&)> edit;
    std::optional<std::string> evm_full;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"from differs only in case",
       [](Transaction& t) {
         for (char& c : t.from) {
           if (c >= 'a' && c <= 'z') {
             c = static_cast<char>(c - 32);
             break;
           }
         }
       },
       std::nullopt, "authorization failed: from != public_key (from="},
      {"key not base58", [](Transaction& t) { t.from = t.public_key = "0OIl"; }, std::nullopt, "bad pubkey b58: "},
      {"signature neither base58 nor hex", [](Transaction& t) { t.signature = "0xyz"; }, std::nullopt,
       "bad signature (neither b58 nor hex): "},
      // Hex digits without a 0 are base58 digits too: read as base58, not 64 bytes.
      {"hex signature made of base58 digits",
       [](Transaction& t) { t.signature = std::string(128, 'a'); }, std::nullopt, "invalid sig bytes: "},
      {"last byte 0x20",
       [&](Transaction& t) {
         Bytes s = sig64;
         s[63] = 0x20;
         t.signature = util::hex_encode(s);
       },
       std::nullopt, "invalid sig bytes: "},
      {"33-byte key, switch off",
       [&](Transaction& t) { t.from = t.public_key = util::base58_encode(secp_g); }, std::nullopt,
       "invalid pubkey bytes: "},
      {"33-byte key, switch TRUE",
       [&](Transaction& t) {
         t.from = t.public_key = util::base58_encode(secp_g);
         Bytes s(64, 0);
         s[31] = 1;
         s[63] = 1;
         t.signature = util::hex_encode(s);
       },
       "TRUE", "secp256k1 signature verification failed: "},
      {"33-byte key, switch True is off", [&](Transaction& t) { t.from = t.public_key = util::base58_encode(secp_g); },
       " True", "invalid pubkey bytes: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VELTA_EVM_FULL", c.evm_full);
    SigMemo memo;
    Transaction t = unsigned_transfer(kp);
    t.signature = util::base58_encode(sig64);
    c.edit(t);
    auto st = verify_signature(t, msg, memo);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(c.expected_prefix)) << st.error();
  }
}

TEST(VerifySignature, DecodingFailuresWriteNoMemoEntryVerificationsDo) {
  SigMemo memo;
  Transaction t = signed_transfer(Form::Canonical);
  t.signature = "0xyz";
  EXPECT_FALSE(verify_signature(t, canonical_signing_message(t, false), memo));
  EXPECT_EQ(memo.size(), 0u);

  t = signed_transfer(Form::Canonical);
  t.amount += 1;  // the signature no longer covers the message
  auto first = verify_signature(t, canonical_signing_message(t, false), memo);
  EXPECT_EQ(first.error(), "signature verification failed: signature does not match");
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(verify_signature(t, canonical_signing_message(t, false), memo).error(), "invalid signature (cached)");
}

TEST(VerifySignature, RepeatIsAnsweredFromTheMemo) {
  SigMemo memo;
  Transaction t = signed_transfer(Form::Canonical);
  Bytes msg = canonical_signing_message(t, false);
  ASSERT_TRUE(verify_signature(t, msg, memo));
  const Hash32 key = sig_memo_key(t, msg);
  EXPECT_EQ(memo.lookup(key), std::optional<bool>(true));
  // The memo decides before any verification runs: a flipped entry flips the answer.
  memo.insert(key, false);
  EXPECT_EQ(verify_signature(t, msg, memo).error(), "invalid signature (cached)");
  EXPECT_EQ(memo.size(), 1u);
  // The two signing forms of one transaction have separate entries.
  EXPECT_NE(sig_memo_key(t, *compact_signing_message(t)), key);
}

TEST(VerifySecp256k1, RecoveredKeyVerifiesOnlyTheKeccakDigest) {
  ScopedEnv env("VELTA_EVM_FULL", "1");
  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  crypto::Secp256k1Scalar r{}, s{};
  auto g_x = *util::hex_decode("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  std::copy(g_x.begin(), g_x.end(), r.begin());
  s[31] = 7;
  auto key = crypto::secp256k1_recover(crypto::keccak256(msg), r, s, 0);
  ASSERT_TRUE(key);
  Bytes sig(r.begin(), r.end());
  sig.insert(sig.end(), s.begin(), s.end());
  EXPECT_TRUE(verify_secp256k1(*key, msg, sig));

  SigMemo memo;
  Transaction t;
  t.from = t.public_key = util::base58_encode(*key);
  t.signature = util::hex_encode(sig);
  EXPECT_TRUE(verify_signature(t, msg, memo));
  EXPECT_EQ(memo.size(), 1u);
  // Over the SHA3-256 digest (or any other message) it fails.
  EXPECT_TRUE(verify_signature(t, Bytes{'x'}, memo).error().starts_with("secp256k1 signature verification failed"));
  EXPECT_EQ(memo.size(), 2u);
}

TEST(SigMemo, TrimRemovesAQuarterAboveTheLimit) {
  SigMemo memo(SigMemoOptions{.shards = 4, .trim_above = 8, .initial_slots_per_shard = 4});
  EXPECT_EQ(memo.trim_if_over(), std::nullopt);
  std::vector<Hash32> keys;
  for (std::uint8_t i = 0; i < 9; ++i) {
    Hash32 k{};
    k[0] = i;
    k[8] = static_cast<std::uint8_t>(i * 7);
    keys.push_back(k);
    memo.insert(k, i % 2 == 0);
  }
  memo.insert(keys[0], true);  // a replacement does not grow the memo
  EXPECT_EQ(memo.size(), 9u);
  EXPECT_EQ(memo.trim_if_over(), std::optional<std::size_t>(7));
  std::size_t found = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto v = memo.lookup(keys[i])) {
      ++found;
      EXPECT_EQ(*v, i % 2 == 0);
    }
  }
  EXPECT_EQ(found, 7u);
}

TEST(SigMemo, GrowsPastItsFirstTables) {
  SigMemo memo(SigMemoOptions{.shards = 2, .trim_above = 1'000'000, .initial_slots_per_shard = 4});
  for (std::uint32_t i = 0; i < 1000; ++i) {
    Hash32 k{};
    std::memcpy(k.data(), &i, 4);
    std::memcpy(k.data() + 8, &i, 4);
    memo.insert(k, true);
  }
  EXPECT_EQ(memo.size(), 1000u);
  EXPECT_LE(memo.table_bytes(), 4096u * 33u);
}

// Captures the lines of the process-wide log.
class SigFailLog : public ::testing::Test {
 protected:
  void SetUp() override { util::throttle_registry().set_clock([this] { return now; }); }
  void TearDown() override { util::throttle_registry().set_clock({}); }
  test_support::CapturedLog log{"info"};
  std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
};

TEST_F(SigFailLog, FailedSignaturesAreLoggedThrottledWithTheirCount) {
  SigMemo memo;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    Transaction t = signed_transfer(Form::Canonical);
    t.amount += i;
    EXPECT_FALSE(verify_signature(t, canonical_signing_message(t, false), memo));
  }
  EXPECT_EQ(log.count("DEBUG_SIG_FAIL: Pubkey: "), 1u);
  now += std::chrono::seconds(11);
  Transaction t = signed_transfer(Form::Canonical);
  t.amount += 10;
  EXPECT_FALSE(verify_signature(t, canonical_signing_message(t, false), memo));
  EXPECT_EQ(log.count("DEBUG_SIG_FAIL: Pubkey: "), 2u);
  EXPECT_EQ(log.count("(suppressed 2)"), 1u);
}

TEST_F(SigFailLog, TrimLogsTheNewSize) {
  SigMemo memo(SigMemoOptions{.shards = 2, .trim_above = 3, .initial_slots_per_shard = 4});
  for (std::uint8_t i = 0; i < 4; ++i) {
    Hash32 k{};
    k[0] = i;
    memo.insert(k, true);
  }
  EXPECT_TRUE(verify_signature(signed_transfer(Form::Canonical), canonical_signing_message(signed_transfer(Form::Canonical), false), memo));
  EXPECT_EQ(log.count("SIG_MEMO eviction: pruned to 3 entries"), 1u);
  EXPECT_EQ(memo.size(), 4u);
}

TEST(EvmFullEnabled, Spellings) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false}, {"1", true}, {"true", true}, {"TrUe", true},
                                         {" 1", false}, {"yes", false}, {"0", false}}) {
    ScopedEnv env("VELTA_EVM_FULL", c.value);
    EXPECT_EQ(evm_full_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(EvmTxHashHex, PrefixedKeccakAndTheIdOfRawEvmTransactions) {
  const Bytes raw = {0xf8, 0x6b, 0x01};
  const std::string hex = util::hex_encode(crypto::keccak256(raw));
  EXPECT_EQ(evm_tx_hash_hex(raw), "0x" + hex);
  Transaction t;
  t.transaction_type = TransactionType::EvmTransfer;
  t.token_op = raw;
  EXPECT_EQ(canonical_tx_hash(t), hex);
}

}  // namespace
}  // namespace velta::transaction
