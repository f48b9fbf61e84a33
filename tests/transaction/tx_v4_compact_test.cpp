#include "transaction/tx_v4.hpp"

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::transaction {
namespace {

std::string key_text(std::uint8_t fill) {
  Bytes k(32, fill);
  return util::base58_encode(k);
}

// A 64-byte signature written as hexadecimal that contains the digit 0, so it is not
// base58 and reads as hex.
std::string hex_signature() {
  Bytes s(64);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 3);
  s[63] = 0x10;
  return util::hex_encode(s);
}

Transaction transfer() {
  Transaction t;
  for (std::size_t i = 0; i < 32; ++i) t.recent_blockhash[i] = static_cast<std::uint8_t>(i);
  t.from = key_text(7);
  t.public_key = t.from;
  t.to = key_text(9);
  t.amount = (static_cast<u128>(1) << 64) + 5;
  t.fee = 5000;
  t.compute_units = 450;
  t.priority_fee = 2;
  t.last_valid_slot = 1234;
  t.timestamp = 1'700'000'000'123;
  t.signature = hex_signature();
  t.tx_hash = "stale";
  t.origin = TxOrigin::Local;
  return t;
}

TEST(CompactSigningMessage, LayoutForTwo32ByteKeys) {
  auto msg = compact_signing_message(transfer());
  ASSERT_TRUE(msg) << msg.error();
  ASSERT_EQ(msg->size(), 162u);
  EXPECT_EQ(std::string(msg->begin(), msg->begin() + 7), "TX::v4|");
  EXPECT_EQ((*msg)[7], 0);
  EXPECT_EQ((*msg)[38], 31);
  EXPECT_EQ((*msg)[39], 32);
  EXPECT_EQ((*msg)[40], 7);
  EXPECT_EQ((*msg)[72], 32);
  EXPECT_EQ((*msg)[73], 9);
  // amount: low 8 bytes first
  EXPECT_EQ(util::hex_encode(ByteView(*msg).subspan(105, 16)), "05000000000000000100000000000000");
  EXPECT_EQ(util::hex_encode(ByteView(*msg).subspan(121, 8)), "8813000000000000");  // fee 5000
  EXPECT_EQ(util::hex_encode(ByteView(*msg).subspan(129, 8)), "c201000000000000");  // compute_units 450
  EXPECT_EQ(msg->back(), 0);
  EXPECT_EQ(*encode_compact_transaction_body(transfer()), *msg);
}

TEST(CompactSigningMessage, Refusals) {
  struct Case {
    const char* name;
    Transaction tx;
    std::string expected;
  };
  Transaction stake = transfer();
  stake.transaction_type = TransactionType::StakeDelegate;
  Transaction lists = transfer();
  lists.write_set = {"x"};
  Transaction bad_account = transfer();
  bad_account.to = "0OIl";
  Transaction long_account = transfer();
  long_account.from = util::base58_encode(Bytes(256, 0xFF));
  // Texts too long to decode are still told by their decoded length.
  Transaction beyond_decoding = transfer();
  beyond_decoding.to = util::base58_encode(Bytes(5000, 0xAB));
  Transaction ones = transfer();
  ones.from = std::string(1025, '1');
  Transaction long_not_base58 = transfer();
  long_not_base58.from = std::string(1100, '2') + "0";
  const Case cases[] = {
      {"type", stake, "compact: transaction_type StakeDelegate not supported by the compact format"},
      {"access lists", lists, "compact: explicit access lists not yet supported by the compact format"},
      {"account not base58", bad_account, "compact: bad account b58 '0OIl': invalid base58 character at index 0"},
      {"account too long", long_account, "compact: account key too long (256 bytes)"},
      {"account beyond decoding", beyond_decoding, "compact: account key too long (5000 bytes)"},
      {"account of 1025 zero bytes", ones, "compact: account key too long (1025 bytes)"},
      {"long account not base58", long_not_base58,
       "compact: bad account b58 '" + long_not_base58.from + "': invalid base58 character at index 1100"},
  };
  for (const auto& c : cases) {
    auto m = compact_signing_message(c.tx);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), c.expected) << c.name;
  }
  Transaction longest = transfer();
  longest.to = util::base58_encode(Bytes(255, 0xFF));
  EXPECT_EQ(compact_signing_message(longest)->size(), 162u - 32u + 255u);
}

TEST(CompactTransaction, EncodeDecodeRoundTrip) {
  const Transaction t = transfer();
  auto body = encode_compact_transaction(t);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 226u);
  auto back = decode_compact_transaction(*body);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->recent_blockhash, t.recent_blockhash);
  EXPECT_EQ(back->from, t.from);
  EXPECT_EQ(back->public_key, t.from);
  EXPECT_EQ(back->to, t.to);
  EXPECT_EQ(back->amount, t.amount);
  EXPECT_EQ(back->fee, t.fee);
  EXPECT_EQ(back->compute_units, t.compute_units);
  EXPECT_EQ(back->priority_fee, t.priority_fee);
  EXPECT_EQ(back->last_valid_slot, t.last_valid_slot);
  EXPECT_EQ(back->timestamp, t.timestamp);
  EXPECT_EQ(back->transaction_type, TransactionType::Transfer);
  EXPECT_EQ(back->origin, TxOrigin::Network);
  EXPECT_EQ(back->signature, util::base58_encode(*util::hex_decode(t.signature)));
  EXPECT_EQ(back->tx_hash, util::hex_encode(crypto::blake3(canonical_signing_message(*back, false))));
  EXPECT_EQ(back->tx_hash.size(), 64u);
  // Re-encoding the decoded transaction gives the same bytes (the signature now base58).
  EXPECT_EQ(*encode_compact_transaction(*back), *body);
  // Bytes after the signature are ignored.
  Bytes longer = *body;
  longer.push_back(0xEE);
  EXPECT_EQ(*decode_compact_transaction(longer), *back);
}

TEST(CompactTransaction, SignatureTextForms) {
  Transaction t = transfer();
  t.signature = util::base58_encode(Bytes(64, 0x01));
  EXPECT_TRUE(encode_compact_transaction(t));

  // Hex without the digit 0 reads as base58 first and gives another length.
  t.signature = std::string(128, 'a');
  auto wrong = encode_compact_transaction(t);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("compact: signature must be 64 bytes, got ", 0), 0u) << wrong.error();

  t.signature = "not a signature!";
  auto neither = encode_compact_transaction(t);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().rfind("compact: bad signature (neither b58 nor hex): ", 0), 0u) << neither.error();
}

TEST(CompactTransaction, EveryTruncationAndBadTag) {
  const Bytes body = *encode_compact_transaction(transfer());
  const std::size_t h = 41 + 32 + 32;
  auto expected_for = [&](std::size_t n) -> std::string {
    if (n < 7) return "compact: missing TX::v4 prefix";
    if (n < 39) return "compact: truncated blockhash";
    if (n == 39) return "compact: truncated account length";
    if (n < 72) return "compact: truncated account bytes";
    if (n == 72) return "compact: truncated account length";
    if (n < h) return "compact: truncated account bytes";
    if (n < h + 16) return "compact: truncated amount";
    if (n < h + 24) return "compact: truncated fee";
    if (n < h + 32) return "compact: truncated compute_units";
    if (n < h + 40) return "compact: truncated priority_fee";
    if (n < h + 48) return "compact: truncated last_valid_slot";
    if (n < h + 56) return "compact: truncated timestamp";
    if (n == h + 56) return "compact: truncated type tag";
    return "compact: truncated signature";
  };
  for (std::size_t n = 0; n < body.size(); ++n) {
    auto d = decode_compact_transaction(ByteView(body.data(), n));
    ASSERT_FALSE(d) << n;
    EXPECT_EQ(d.error(), expected_for(n)) << n;
  }
  Bytes prefix = body;
  prefix[6] = '/';
  EXPECT_EQ(decode_compact_transaction(prefix).error(), "compact: missing TX::v4 prefix");

  Bytes bad_tag = body;
  bad_tag[h + 56] = 12;
  EXPECT_EQ(decode_compact_transaction(bad_tag).error(), "compact: unknown transaction_type tag 12");
  bad_tag[h + 56] = 11;
  auto evm = decode_compact_transaction(bad_tag);
  ASSERT_TRUE(evm);
  EXPECT_EQ(evm->transaction_type, TransactionType::EvmContract);
  // A contract type tag hashes the contract form of the signing message.
  bad_tag[h + 56] = 5;
  auto call = decode_compact_transaction(bad_tag);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->tx_hash, util::hex_encode(crypto::blake3(canonical_signing_message(*call, true))));
}

TEST(CompactTransaction, Eligibility) {
  const Transaction t = transfer();
  EXPECT_TRUE(compact_transaction_eligible(t));
  std::vector<Transaction> not_eligible(8, t);
  not_eligible[0].public_key = "other";
  not_eligible[1].idempotency_key = Hash32{};
  not_eligible[2].processor = "";
  not_eligible[3].wasm = "";
  not_eligible[4].vote_data = Bytes{};
  not_eligible[5].token_op = Bytes{};
  not_eligible[6].kv_access_list = {{}};
  not_eligible[7].transaction_type = TransactionType::Vote;
  for (const auto& tx : not_eligible) EXPECT_FALSE(compact_transaction_eligible(tx));
}

}  // namespace
}  // namespace velta::transaction
