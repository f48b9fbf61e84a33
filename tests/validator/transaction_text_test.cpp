#include "validator/transaction_text.hpp"

#include <gtest/gtest.h>

#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/base64.hpp"

namespace velta::validator {
namespace {

transaction::Transaction sample_tx() {
  transaction::Transaction t;
  t.from = "from-key";
  t.to = "to-key";
  t.amount = 42;
  t.fee = 5000;
  t.signature = "sig";
  t.public_key = "from-key";
  t.tx_hash = "abcd";
  return t;
}

TEST(TransactionText, JsonThenBase58ThenBase64) {
  const auto tx = sample_tx();
  std::string json;
  transaction::write_transaction_json(tx, json);
  const Bytes record = *transaction::encode_transaction_record(tx);

  auto from_json = decode_transaction_text("\n " + json + " \u3000");
  ASSERT_TRUE(from_json) << from_json.error();
  EXPECT_EQ(*from_json, tx);
  auto from_b58 = decode_transaction_text(util::base58_encode(record));
  ASSERT_TRUE(from_b58) << from_b58.error();
  EXPECT_EQ(*from_b58, tx);
  auto from_b64 = decode_transaction_text(util::base64_encode(record));
  ASSERT_TRUE(from_b64) << from_b64.error();
  EXPECT_EQ(*from_b64, tx);
  // JSON bytes behind base58 are accepted too.
  auto json_b58 = decode_transaction_text(util::base58_encode(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  ASSERT_TRUE(json_b58) << json_b58.error();
  EXPECT_EQ(*json_b58, tx);
}

TEST(TransactionText, FailureReasonsInOrder) {
  auto neither = decode_transaction_text("not*valid");
  ASSERT_FALSE(neither);
  EXPECT_TRUE(neither.error().starts_with("Failed to parse transaction as JSON, base58, or base64 (base58 decode: "))
      << neither.error();
  EXPECT_NE(neither.error().find("; base64 decode: "), std::string::npos) << neither.error();

  // "abcd" decodes as base58 and as base64, to bytes that are no transaction.
  auto bytes_fail = decode_transaction_text("abcd");
  ASSERT_FALSE(bytes_fail);
  EXPECT_TRUE(bytes_fail.error().starts_with(
      "Failed to parse transaction as JSON, base58, or base64 (base58: Failed to deserialize transaction as bincode ("))
      << bytes_fail.error();
  EXPECT_NE(bytes_fail.error().find("; base64: "), std::string::npos) << bytes_fail.error();
}

TEST(TransactionText, SubmittedBytesCompactThenJson) {
  const auto tx = sample_tx();
  std::string json;
  transaction::write_transaction_json(tx, json);
  auto from_record = decode_submitted_transaction(*transaction::encode_transaction_record(tx));
  ASSERT_TRUE(from_record) << from_record.error();
  EXPECT_EQ(*from_record, tx);
  auto from_json = decode_submitted_transaction(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  ASSERT_TRUE(from_json) << from_json.error();
  EXPECT_EQ(*from_json, tx);

  const Bytes junk{'{', 0x01, 0x02};
  auto compact_reason = transaction::decode_transaction_record(junk).error().message;
  auto json_reason = transaction::transaction_from_json(junk).error().to_string();
  auto neither = decode_submitted_transaction(junk);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(),
            "Failed to deserialize transaction as bincode (" + compact_reason + ") or JSON (" + json_reason + ")");
}

TEST(TransactionText, OverlongTextsAreRefusedBeforeDecoding) {
  // Base58 of the largest canonical transaction stays within the bound; base64 is shorter.
  EXPECT_GE(max_transaction_text_len(), util::base58_encode(Bytes(4096, 0xff)).size() * 96);
  EXPECT_GE(max_transaction_text_len(), util::base64_encode(Bytes(393'216, 0xff)).size());
  const std::string huge(max_transaction_text_len() + 1, 'z');
  auto refused = decode_transaction_text(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("exceeds the longest encoded transaction"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace velta::validator
