#include "blockchain/block_compact.hpp"

#include <gtest/gtest.h>

#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

AnchorAttestation attestation(std::uint8_t fill) {
  AnchorAttestation a;
  a.validator.fill(fill);
  a.local_timestamp_ms = 1000 + fill;
  a.signature.fill(static_cast<std::uint8_t>(fill + 1));
  return a;
}

Block full_block() {
  Block b;
  b.index = 42;
  b.previous_hash = std::string(64, 'a');
  b.timestamp = 1'700'000'000;
  Transaction t;
  t.from = "alice";
  t.to = "bob";
  t.amount = 10;
  t.vote_data = Bytes{9};
  b.transactions = {t, Transaction{}};
  b.tx_root = std::string(64, '0');
  b.hash = std::string(64, 'f');
  b.difficulty = 1;
  b.poh = "poh";
  b.signature = "sig";
  b.slot = 99;
  b.parent_hash = b.previous_hash;
  b.state_root = std::string(64, 'e');
  b.leader_pubkey = "leader";
  b.validator = "validator";
  b.tick_count = 16;
  TemporalAnchor anchor;
  anchor.slot = 99;
  anchor.previous_hash.fill(1);
  anchor.vdf_output.fill(2);
  anchor.vdf_iterations = 100000;
  anchor.timestamp_ms = 5;
  anchor.attestations = {attestation(3), attestation(4)};
  anchor.hash.fill(6);
  b.temporal_anchor = anchor;
  b.execution_group_offsets = std::vector<std::uint64_t>{0, 1};
  b.is_snapshot_stub = false;
  b.vrf_proof = Bytes{1, 2, 3};
  return b;
}

TEST(BlockCompact, RecordSizes) {
  Block empty;
  EXPECT_EQ(encode_block_record(empty)->size(), 113u);
  empty.transactions.push_back(Transaction{});
  EXPECT_EQ(encode_block_record(empty)->size(), 278u);

  Block anchored;
  TemporalAnchor anchor;
  EXPECT_EQ(*codec::compact_size(anchor), 128u);
  anchor.attestations = {attestation(1), attestation(2), attestation(3)};
  anchored.temporal_anchor = anchor;
  EXPECT_EQ(encode_block_record(anchored)->size(), 113u - 1u + 465u);
  EXPECT_EQ(*codec::compact_size(attestation(1)), 112u);
  // The attestation signature is a byte list with the count 64.
  auto att = *codec::compact_encode(attestation(1));
  EXPECT_EQ(util::hex_encode(ByteView(att).subspan(40, 8)), "4000000000000000");
}

TEST(BlockCompact, RoundTripIsIdentical) {
  const Block b = full_block();
  auto bytes = encode_block_record(b);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*codec::compact_size(b), bytes->size());
  auto back = decode_block_record(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, b);
  EXPECT_EQ(*encode_block_record(*back), *bytes);
  // The zero-transaction count is eight zero bytes right after the timestamp.
  Block none;
  EXPECT_EQ(util::hex_encode(ByteView(*encode_block_record(none)).subspan(24, 8)), "0000000000000000");
}

TEST(BlockCompact, BlockV1DecodesAndReencodesAsBlock) {
  Block b = full_block();
  b.vrf_proof.reset();
  Bytes v1_bytes = *encode_block_record(b);
  v1_bytes.pop_back();  // drop the absent vrf_proof tag: the BlockV1 layout

  auto as_block = decode_block_record(v1_bytes);
  ASSERT_FALSE(as_block);
  EXPECT_EQ(as_block.error().message, "io error: unexpected end of file");

  auto v1 = decode_block_v1(v1_bytes);
  ASSERT_TRUE(v1) << v1.error().message;
  EXPECT_EQ(*codec::compact_encode(*v1), v1_bytes);
  Block converted = std::move(*v1).into_block();
  EXPECT_FALSE(converted.vrf_proof.has_value());
  EXPECT_EQ(converted, b);
  Bytes reencoded = *encode_block_record(converted);
  Bytes expected = v1_bytes;
  expected.push_back(0);
  EXPECT_EQ(reencoded, expected);

  // The minimal BlockV1 is 112 bytes; one more zero byte makes the minimal Block.
  Bytes minimal(*encode_block_record(Block{}));
  minimal.pop_back();
  EXPECT_EQ(minimal.size(), 112u);
  EXPECT_FALSE(decode_block_record(minimal));
  EXPECT_TRUE(decode_block_v1(minimal));
  minimal.push_back(0);
  EXPECT_TRUE(decode_block_record(minimal));
}

// Offsets in the encoding of a default block.
constexpr std::size_t kHashLen = 40, kStateRootTag = 88, kStubFlag = 111;

TEST(BlockCompact, MalformedInputs) {
  const Bytes base = *encode_block_record(Block{});
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = base;
    b[at] = value;
    return b;
  };
  // A count of 1,000,000 transactions with only two behind it.
  Block two;
  two.transactions = {Transaction{}, Transaction{}};
  Bytes short_list = *encode_block_record(two);
  short_list[24] = 0x40;
  short_list[25] = 0x42;
  short_list[26] = 0x0F;
  // An attestation signature counted 63 or 65.
  Block anchored;
  anchored.temporal_anchor = TemporalAnchor{};
  anchored.temporal_anchor->attestations = {attestation(1)};
  Bytes bad_sig_63 = *encode_block_record(anchored);
  const std::size_t sig_count = 110 + 8 + 32 + 32 + 8 + 8 + 8 + 32 + 8;
  ASSERT_EQ(bad_sig_63[sig_count], 64);
  Bytes bad_sig_65 = bad_sig_63;
  bad_sig_63[sig_count] = 63;
  bad_sig_65[sig_count] = 65;
  Block named;
  named.hash = "h\xff";
  Bytes bad_utf8 = *encode_block_record(named);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"state_root tag 2", with(kStateRootTag, 2), "tag for enum is not valid, found 2"},
      {"is_snapshot_stub 2", with(kStubFlag, 2), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"hash length beyond input", with(kHashLen + 3, 1), "io error: "},
      {"hash not UTF-8", bad_utf8, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"transaction count beyond input", short_list, "io error: unexpected end of file"},
      {"attestation signature count 63", bad_sig_63, "expected 64 bytes for signature"},
      {"attestation signature count 65", bad_sig_65, "expected 64 bytes for signature"},
      {"empty input", Bytes{}, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto d = decode_block_record(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message, c.expected) << c.name;
  }
  Bytes trailing = base;
  trailing.push_back(7);
  EXPECT_TRUE(decode_block_record(trailing));
  auto strict = codec::compact_decode_strict<Block>(trailing);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "Slice had bytes remaining after deserialization");
}

}  // namespace
}  // namespace velta::blockchain
