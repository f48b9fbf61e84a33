#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "transaction/canonical.hpp"
#include "util/hex.hpp"

namespace velta::transaction {
namespace {

void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void text(Bytes& out, std::string_view s) {
  le(out, s.size(), 4);
  put(out, s);
}

Transaction sample() {
  Transaction tx;
  tx.recent_blockhash.fill(0x11);
  tx.from = "ab";
  tx.to = "";
  tx.amount = (static_cast<u128>(1) << 64) + 1;
  tx.fee = 2;
  tx.compute_units = 3;
  tx.read_set = {"r"};
  tx.kv_access_list = {{"c", "k", true}};
  tx.priority_fee = 4;
  tx.last_valid_slot = 5;
  tx.timestamp = 6;
  tx.vote_data = Bytes{9};
  tx.processor = "f";  // not covered without the contract flag
  tx.signature = "sig";
  tx.public_key = "pk";
  tx.tx_hash = "h";
  tx.origin = TxOrigin::Local;
  return tx;
}

// Layout up to and including the type byte.
Bytes common_prefix(std::string_view tag, std::uint8_t type) {
  Bytes m;
  put(m, tag);
  m.insert(m.end(), 32, 0x11);
  m.push_back('|');
  text(m, "ab");
  text(m, "");
  le(m, 1, 8);
  le(m, 1, 8);  // amount: low word 1, high word 1
  le(m, 2, 8);
  le(m, 3, 8);
  le(m, 1, 4);
  text(m, "r");
  le(m, 0, 4);
  le(m, 1, 4);
  text(m, "c");
  text(m, "k");
  m.push_back(1);
  le(m, 4, 8);
  le(m, 5, 8);
  le(m, 6, 8);
  m.push_back(type);
  return m;
}

TEST(CanonicalSigningMessage, PlainForm) {
  Transaction tx = sample();
  Bytes expected = common_prefix("TX::v2|", 0);
  expected.push_back(0);  // wasm absent (token_op absent writes nothing)
  expected.push_back(1);  // vote_data
  text(expected, "\x09");
  expected.push_back(0);  // idempotency_key absent
  EXPECT_EQ(canonical_signing_message(tx, false), expected);

  // Fields outside the message change nothing.
  Transaction other = tx;
  other.signature = "x";
  other.public_key = "y";
  other.tx_hash = "z";
  other.origin = TxOrigin::Network;
  other.processor.reset();
  EXPECT_EQ(canonical_tx_hash(other), canonical_tx_hash(tx));
  EXPECT_EQ(canonical_tx_hash(tx), util::hex_encode(crypto::blake3(expected)));
  EXPECT_EQ(transaction_id(tx), canonical_tx_hash(tx));

  // A present token_op and idempotency key.
  tx.token_op = Bytes{7, 8};
  tx.idempotency_key = Hash32{};
  Bytes with_token = common_prefix("TX::v2|", 0);
  with_token.push_back(1);
  text(with_token, "\x07\x08");
  with_token.push_back(0);
  with_token.push_back(1);
  text(with_token, "\x09");
  with_token.push_back(1);
  with_token.insert(with_token.end(), 32, 0);
  EXPECT_EQ(canonical_signing_message(tx, false), with_token);
}

TEST(CanonicalSigningMessage, ContractForm) {
  Transaction tx = sample();
  tx.transaction_type = TransactionType::ContractCall;
  tx.wasm = "00";
  Bytes expected = common_prefix("TX::v3|", 5);
  expected.push_back(0);  // token_op absent
  expected.push_back(1);  // processor
  text(expected, "f");
  expected.push_back(1);  // wasm
  text(expected, "00");
  expected.push_back(1);
  text(expected, "\x09");
  expected.push_back(0);
  EXPECT_EQ(canonical_signing_message(tx, true), expected);
  EXPECT_TRUE(uses_contract_form(TransactionType::ContractDeploy));
  EXPECT_FALSE(uses_contract_form(TransactionType::TokenOp));
  EXPECT_EQ(canonical_tx_hash(tx), util::hex_encode(crypto::blake3(expected)));
}

TEST(CanonicalTxHash, EvmTransactionsUseKeccakOfTheirRawBytes) {
  Transaction tx = sample();
  tx.transaction_type = TransactionType::EvmTransfer;
  tx.token_op = Bytes{};
  EXPECT_EQ(canonical_tx_hash(tx), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  tx.transaction_type = TransactionType::EvmContract;
  EXPECT_EQ(canonical_tx_hash(tx), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  // Without raw bytes an EVM transaction is hashed like a native one.
  tx.token_op.reset();
  EXPECT_EQ(canonical_tx_hash(tx), util::hex_encode(crypto::blake3(canonical_signing_message(tx, false))));
}

}  // namespace
}  // namespace velta::transaction
