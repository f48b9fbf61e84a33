#include "tx_fabric/quic_tx_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/compact.hpp"
#include "runtime/testing.hpp"
#include "support.hpp"
#include "transaction/signature.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"

namespace velta::tx_fabric::test::quic_intake {
namespace {

using transaction::Transaction;
using transaction::TxOrigin;

Bytes payload_of(const PreValidatedTx& record) { return *codec::compact_encode(record); }

PreValidatedTx record_with(Bytes tx_data) {
  PreValidatedTx r;
  r.tx_hash.fill(0xab);
  r.tx_data = std::move(tx_data);
  r.from = key(1).public_key;
  r.to = key(2).public_key;
  r.amount = 7;
  r.fee = 5'000;
  r.timestamp = 1'700'000'000;
  return r;
}

TEST(QuicTxIntakeTest, RecordWithoutTransactionBytesIsRebuiltAndFailsTheSignatureCheck) {
  auto tx = forwarded_transaction(payload_of(record_with({})));
  ASSERT_TRUE(tx);
  std::string expected_hex;
  for (int i = 0; i < 32; ++i) expected_hex += "ab";
  EXPECT_EQ(tx->signature, expected_hex);
  EXPECT_EQ(tx->tx_hash, expected_hex);
  EXPECT_EQ(tx->from, util::base58_encode(key(1).public_key));
  EXPECT_EQ(tx->to, util::base58_encode(key(2).public_key));
  EXPECT_EQ(tx->amount, 7u);
  EXPECT_EQ(tx->fee, 5'000u);
  EXPECT_EQ(tx->priority_fee, 5'000u);
  EXPECT_EQ(tx->timestamp, 1'700'000'000u);
  EXPECT_EQ(tx->recent_blockhash, Hash32{});
  EXPECT_TRUE(tx->public_key.empty());
  EXPECT_EQ(tx->transaction_type, transaction::TransactionType::Transfer);
  EXPECT_EQ(tx->origin, TxOrigin::Unknown);
  EXPECT_FALSE(transaction::verify_native_signature(*tx, false));
}

TEST(QuicTxIntakeTest, TransactionBytesInEitherFormBecomeANetworkTransaction) {
  const Transaction signed_tx = signed_transfer(3);
  ASSERT_EQ(signed_tx.origin, TxOrigin::Local);
  std::string json;
  transaction::write_transaction_json(signed_tx, json);
  const auto text_bytes = [](std::string text) { return Bytes(text.begin(), text.end()); };
  struct Case {
    const char* name;
    Bytes tx_data;
    bool ok;
  };
  const Case cases[] = {
      {"compact", *transaction::encode_transaction_record(signed_tx), true},
      {"json", text_bytes(json), true},
      {"json and white space", text_bytes(json + " \n\t"), true},
      {"json and more text", text_bytes(json + " x"), false},
      {"neither", Bytes{1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = forwarded_transaction(payload_of(record_with(c.tx_data)));
    if (!c.ok) {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error(), network::ForwardedTxFault::TxData);
      continue;
    }
    ASSERT_TRUE(tx);
    Transaction expected = signed_tx;
    expected.origin = TxOrigin::Network;
    EXPECT_EQ(*tx, expected);
    EXPECT_TRUE(transaction::verify_native_signature(*tx, false));
  }
}

TEST(QuicTxIntakeTest, UndecodableRecordIsARecordFault) {
  Bytes bad_priority = payload_of(record_with({}));
  // The priority's variant index follows hash (32), the empty bytes (8), from, to (64), three u64 (24).
  bad_priority[32 + 8 + 64 + 24] = 4;
  for (const Bytes& payload : {Bytes{}, Bytes{1, 2, 3}, bad_priority}) {
    auto tx = forwarded_transaction(payload);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error(), network::ForwardedTxFault::Record);
  }
}

}  // namespace
}  // namespace velta::tx_fabric::test::quic_intake
