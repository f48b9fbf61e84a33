#include "transaction/transaction_compact.hpp"

#include <gtest/gtest.h>

#include "util/hex.hpp"

namespace velta::transaction {
namespace {

Bytes unhex(std::string_view h) { return *util::hex_decode(h); }

Transaction full_transaction() {
  Transaction t;
  t.recent_blockhash.fill(0xAB);
  t.last_valid_slot = 77;
  t.from = "from-key";
  t.to = "to-key";
  t.amount = (static_cast<u128>(3) << 64) | 9;
  t.compute_units = 200;
  t.fee = 5000;
  t.signature = "sig";
  t.public_key = "from-key";
  t.timestamp = 1'700'000'000'000;
  t.tx_hash = "abcd";
  t.processor = "run";
  t.wasm = "";
  t.priority_fee = 3;
  t.idempotency_key = Hash32{};
  t.idempotency_key->fill(0x11);
  t.transaction_type = TransactionType::ContractCall;
  t.origin = TxOrigin::Replay;
  t.vote_data = Bytes{1, 2, 3};
  t.read_set = {"r1", "r2"};
  t.write_set = {"w"};
  t.kv_access_list = {{"c", "k", true}, {"c", "k2", false}};
  t.token_op = Bytes{};
  return t;
}

TEST(TransactionCompact, MinimalSizeAndGoldenBytes) {
  Transaction t;  // every text and list empty, every option absent, origin Unknown
  auto bytes = encode_transaction_record(t);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 165u);
  const std::string expected = std::string(64, '0') +      // recent_blockhash
                               std::string(16, '0') +      // last_valid_slot
                               std::string(32, '0') +      // from, to
                               std::string(32, '0') +      // amount
                               std::string(32, '0') +      // compute_units, fee
                               std::string(32, '0') +      // signature, public_key
                               std::string(32, '0') +      // timestamp, tx_hash
                               "0000" +                    // processor, wasm
                               std::string(16, '0') +      // priority_fee
                               "00" +                      // idempotency_key
                               "00000000" "04000000" +     // transaction_type, origin
                               "00" +                      // vote_data
                               std::string(48, '0') +      // read_set, write_set, kv_access_list
                               "00";                       // token_op
  EXPECT_EQ(util::hex_encode(*bytes), expected);
}

TEST(TransactionCompact, MemberForms) {
  Transaction t;
  t.amount = static_cast<u128>(1) << 64;
  t.transaction_type = TransactionType::EvmContract;
  auto bytes = *encode_transaction_record(t);
  EXPECT_EQ(util::hex_encode(ByteView(bytes).subspan(56, 16)), "00000000000000000100000000000000");
  EXPECT_EQ(util::hex_encode(ByteView(bytes).subspan(131, 4)), "0b000000");

  t.idempotency_key = Hash32{};
  EXPECT_EQ(encode_transaction_record(t)->size(), 165u + 32u);
  t.kv_access_list = {{"ab", "c", true}};
  EXPECT_EQ(encode_transaction_record(t)->size(), 165u + 32u + 17u + 3u);
}

TEST(TransactionCompact, RoundTripIsIdentical) {
  const Transaction t = full_transaction();
  auto bytes = encode_transaction_record(t);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*codec::compact_size(t), bytes->size());
  auto back = decode_transaction_record(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, t);
  EXPECT_EQ(*encode_transaction_record(*back), *bytes);

  std::vector<Transaction> list{t, Transaction{}, t};
  auto list_bytes = encode_transaction_list(list);
  ASSERT_TRUE(list_bytes);
  auto list_back = decode_transaction_list_strict(*list_bytes);
  ASSERT_TRUE(list_back);
  EXPECT_EQ(*list_back, list);
}

// Offsets in the encoding of a default transaction.
constexpr std::size_t kFromLen = 40, kProcessorTag = 120, kTypeIndex = 131, kOriginIndex = 135, kKvCount = 156;

TEST(TransactionCompact, MalformedInputs) {
  const Bytes base = *encode_transaction_record(Transaction{});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  auto with = [&](std::size_t at, std::string_view hex) {
    Bytes b = base;
    Bytes patch = unhex(hex);
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  Transaction kv;
  kv.kv_access_list = {{"", "", false}};
  Bytes bad_bool = *encode_transaction_record(kv);
  bad_bool[kKvCount + 8 + 16] = 2;
  Transaction utf;
  utf.from = "ab";
  Bytes bad_utf8 = *encode_transaction_record(utf);
  bad_utf8[kFromLen + 8 + 1] = 0xC3;
  Bytes trailing = *encode_transaction_list({Transaction{}});
  trailing.push_back(0);

  const Case cases[] = {
      {"kv flag 2", bad_bool, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"processor tag 2", with(kProcessorTag, "02"), "tag for enum is not valid, found 2"},
      {"transaction_type 12", with(kTypeIndex, "0c000000"),
       "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {"origin 5", with(kOriginIndex, "05000000"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"from length beyond input", with(kFromLen, "ffff000000000000"), "io error: "},
      {"from not UTF-8", bad_utf8, "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"cut inside priority_fee", Bytes(base.begin(), base.begin() + 125), "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto d = decode_transaction_record(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message, c.expected) << c.name;
  }
  auto strict = decode_transaction_list_strict(trailing);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "Slice had bytes remaining after deserialization");
  EXPECT_TRUE(decode_transaction_list(trailing));
  // The last valid indexes decode.
  EXPECT_EQ(decode_transaction_record(with(kTypeIndex, "0b000000"))->transaction_type, TransactionType::EvmContract);
  EXPECT_EQ(decode_transaction_record(with(kOriginIndex, "04000000"))->origin, TxOrigin::Unknown);
}

}  // namespace
}  // namespace velta::transaction
