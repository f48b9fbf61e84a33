#include "tx_fabric/batch_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_env.hpp"
#include "transaction/tx_v4.hpp"
#include "tx_fabric/support.hpp"

namespace velta::tx_fabric {
namespace {

using test_support::ScopedEnv;
using transaction::SigMemo;
using transaction::Transaction;

Transaction compact_signed(std::uint8_t sender) {
  Transaction t = test::signed_transfer(sender);
  t.signature = util::base58_encode(crypto::ed25519_sign(test::key(sender), *transaction::compact_signing_message(t)));
  return t;
}

Hash32 canonical_key(const Transaction& t) {
  return transaction::sig_memo_key(t, transaction::canonical_signing_message(t, false));
}
Hash32 compact_key(const Transaction& t) {
  return transaction::sig_memo_key(t, *transaction::compact_signing_message(t));
}

TEST(VerifyTransactionBatch, EmptyInputGivesNoResults) {
  SigMemo memo;
  EXPECT_TRUE(verify_transaction_batch({}, true, 0, memo).empty());
}

TEST(VerifyTransactionBatch, AForgedSignatureFailsAloneAmongValidOnes) {
  SigMemo memo;
  std::vector<Transaction> txs;
  for (std::uint8_t i = 1; i <= 8; ++i) txs.push_back(test::signed_transfer(i));
  txs.insert(txs.begin() + 3, test::forged_transfer(40));
  auto results = verify_transaction_batch(txs, true, 0, memo);
  ASSERT_EQ(results.size(), txs.size());
  for (std::size_t i = 0; i < txs.size(); ++i) {
    if (i == 3) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error(), "signature verification failed");
      EXPECT_EQ(memo.lookup(canonical_key(txs[i])), std::optional<bool>(false));
    } else {
      EXPECT_TRUE(results[i]) << i;
      EXPECT_EQ(memo.lookup(canonical_key(txs[i])), std::optional<bool>(true)) << i;
    }
  }
}

TEST(VerifyTransactionBatch, CanonicalSignatureWithCompactFirstPassesAndTheCompactKeyIsRecordedInvalid) {
  ScopedEnv env("VELTA_COMPACT_TX_ACTIVATION_SLOT", "10");
  SigMemo memo;
  const std::vector<Transaction> txs = {test::signed_transfer(1), compact_signed(2)};
  auto results = verify_transaction_batch(txs, true, 10, memo);
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(memo.lookup(compact_key(txs[0])), std::optional<bool>(false));
  EXPECT_EQ(memo.lookup(canonical_key(txs[0])), std::optional<bool>(true));
  EXPECT_EQ(memo.lookup(compact_key(txs[1])), std::optional<bool>(true));
  // A second pass meets the compact form's recorded failure and still agrees with the single check.
  auto again = verify_transaction_batch(txs, true, 10, memo);
  EXPECT_TRUE(again[0]);
  // Before the activation slot the canonical message is the batch's.
  SigMemo fresh;
  EXPECT_TRUE(verify_transaction_batch(txs, true, 9, fresh)[0]);
  EXPECT_FALSE(fresh.lookup(compact_key(txs[0])).has_value());
}

TEST(VerifyTransactionBatch, MemoHitsSkipVerification) {
  SigMemo memo;
  Transaction forged_but_marked_good = test::forged_transfer(4);
  memo.insert(canonical_key(forged_but_marked_good), true);
  const std::vector<Transaction> txs = {forged_but_marked_good};
  EXPECT_TRUE(verify_transaction_batch(txs, false, 0, memo)[0]);
  // A recorded failure of a signature whose only form is the checked one stays a failure.
  SigMemo failing;
  const std::vector<Transaction> bad = {test::forged_transfer(5)};
  failing.insert(canonical_key(bad[0]), false);
  failing.insert(compact_key(bad[0]), false);
  auto result = verify_transaction_batch(bad, false, 0, failing);
  ASSERT_FALSE(result[0]);
  EXPECT_EQ(result[0].error(), "invalid signature (cached)");
}

TEST(VerifyTransactionBatch, DecodingFailuresCarryTheirTexts) {
  Transaction other_sender = test::signed_transfer(1);
  other_sender.from = test::recipient_text();
  Transaction bad_key = test::signed_transfer(2);
  bad_key.public_key = bad_key.from = "0OIl";
  Transaction bad_sig = test::signed_transfer(3);
  bad_sig.signature = "not a signature!";
  Transaction short_sig = test::signed_transfer(4);
  short_sig.signature = util::base58_encode(Bytes(10, 1));
  Transaction high_s = test::signed_transfer(5);
  Bytes sig = *util::base58_decode(high_s.signature);
  sig[63] |= 0xe0;
  high_s.signature = util::base58_encode(sig);
  const std::vector<Transaction> txs = {other_sender, bad_key, bad_sig, short_sig, high_s};
  SigMemo memo;
  auto results = verify_transaction_batch(txs, false, 0, memo);
  const std::vector<std::string> prefixes = {"authorization failed: from != public_key", "bad pubkey b58: ",
                                             "bad signature (neither b58 nor hex): ", "invalid sig bytes: ",
                                             "invalid sig bytes: high bits of S are set"};
  for (std::size_t i = 0; i < txs.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].error().rfind(prefixes[i], 0), 0u) << results[i].error();
  }
  EXPECT_EQ(memo.size(), 0u);
}

TEST(VerifyTransactionBatch, AgreesWithTheSingleCheck) {
  ScopedEnv env("VELTA_COMPACT_TX_ACTIVATION_SLOT", "0");
  std::vector<Transaction> txs;
  for (std::uint8_t i = 1; i <= 30; ++i) {
    switch (i % 5) {
      case 0: txs.push_back(test::forged_transfer(i)); break;
      case 1: txs.push_back(compact_signed(i)); break;
      case 2: {
        Transaction t = test::signed_transfer(i);
        t.signature = util::hex_encode(*util::base58_decode(t.signature));
        txs.push_back(t);
        break;
      }
      case 3: {
        Transaction t = test::signed_transfer(i);
        t.public_key = t.from = util::base58_encode(test::key(static_cast<std::uint8_t>(i + 100)).public_key);
        txs.push_back(t);
        break;
      }
      default: txs.push_back(test::signed_transfer(i));
    }
  }
  for (bool compact_first : {false, true}) {
    SigMemo batch_memo;
    SigMemo single_memo;
    auto results = verify_transaction_batch(txs, compact_first, 0, batch_memo);
    for (std::size_t i = 0; i < txs.size(); ++i) {
      const bool single = static_cast<bool>(transaction::verify_native_signature(txs[i], compact_first, single_memo));
      EXPECT_EQ(static_cast<bool>(results[i]), single) << i << " compact_first " << compact_first;
    }
  }
}

}  // namespace
}  // namespace velta::tx_fabric
