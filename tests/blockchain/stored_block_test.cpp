#include "blockchain/stored_block.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "blockchain/block_compact.hpp"
#include "transaction/tx_v4.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::TransactionType;
using transaction::TxOrigin;

std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Transaction eligible_transfer() {
  Transaction t;
  t.recent_blockhash.fill(4);
  t.from = util::base58_encode(Bytes(32, 1));
  t.public_key = t.from;
  t.to = util::base58_encode(Bytes(32, 2));
  t.amount = 500;
  t.fee = 10;
  t.timestamp = 123;
  Bytes sig(64, 0x0A);  // hex "0a0a..." holds the digit 0: not base58
  sig[63] = 0x01;
  t.signature = util::hex_encode(sig);
  return t;
}

Block block_with(std::vector<Transaction> txs) {
  Block b;
  b.index = 5;
  b.slot = 50;
  b.hash = "block-hash";
  b.previous_hash = "parent";
  b.parent_hash = "parent";
  b.state_root = "root";
  b.tick_count = 16;
  b.vrf_proof = Bytes{7, 7};
  b.transactions = std::move(txs);
  return b;
}

// Walks the entries of a version-4 block: (offset, tag, body length).
struct Entry {
  std::size_t at;
  std::uint8_t tag;
  std::uint32_t len;
};
std::vector<Entry> entries(const Bytes& v4) {
  std::vector<Entry> out;
  const std::size_t header_len = le32_at(v4, 8);
  const std::uint32_t count = le32_at(v4, 12 + header_len);
  std::size_t p = 16 + header_len;
  for (std::uint32_t i = 0; i < count; ++i) {
    out.push_back({p, v4[p], le32_at(v4, p + 1)});
    p += 5 + out.back().len;
  }
  return out;
}

TEST(CompactStoredBlock, EmptyBlockLayoutAndRoundTrip) {
  const Block b = block_with({});
  auto v4 = encode_compact_stored_block(b);
  ASSERT_TRUE(v4) << v4.error();
  const Bytes header = *encode_block_record(b);
  ASSERT_EQ(v4->size(), 8u + 4u + header.size() + 4u);
  EXPECT_EQ(std::string(v4->begin(), v4->begin() + 8), "VLBLKV4C");
  EXPECT_EQ(le32_at(*v4, 8), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), v4->begin() + 12));
  EXPECT_EQ(le32_at(*v4, 12 + header.size()), 0u);
  auto back = decode_compact_stored_block(*v4);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(*decode_block_v4(*v4), b);
}

TEST(CompactStoredBlock, EntryFormsPerTransaction) {
  Transaction compact = eligible_transfer();
  Transaction other_signer = eligible_transfer();
  other_signer.public_key = util::base58_encode(Bytes(32, 3));
  Transaction idempotent = eligible_transfer();
  idempotent.idempotency_key = Hash32{};
  Transaction unreadable_sig = eligible_transfer();
  unreadable_sig.signature = "neither base58 nor hex!";
  Transaction base58_hex = eligible_transfer();
  base58_hex.signature = std::string(128, 'b');  // hex without a 0 reads as base58, wrong length
  Transaction stake = eligible_transfer();
  stake.transaction_type = TransactionType::StakeDelegate;
  const Block b = block_with({compact, other_signer, idempotent, unreadable_sig, base58_hex, stake});

  auto v4 = encode_compact_stored_block(b);
  ASSERT_TRUE(v4) << v4.error();
  auto es = entries(*v4);
  ASSERT_EQ(es.size(), 6u);
  EXPECT_EQ(es[0].tag, 0);
  EXPECT_EQ(es[0].len, 226u);
  for (std::size_t i = 1; i < es.size(); ++i) EXPECT_EQ(es[i].tag, 1) << i;

  auto back = decode_compact_stored_block(*v4);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->transactions.size(), 6u);
  const Transaction& t0 = back->transactions[0];
  EXPECT_EQ(t0.origin, TxOrigin::Network);
  EXPECT_EQ(t0.signature, util::base58_encode(*util::hex_decode(compact.signature)));
  EXPECT_EQ(t0.public_key, compact.from);
  EXPECT_EQ(t0.tx_hash.size(), 64u);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(back->transactions[i], b.transactions[i]) << i;
  // Decoding and encoding again gives the same bytes.
  EXPECT_EQ(*encode_compact_stored_block(*back), *v4);
}

TEST(CompactStoredBlock, EveryTruncation) {
  const Block b = block_with({eligible_transfer(), Transaction{}});
  const Bytes v4 = *encode_compact_stored_block(b);
  const std::size_t h = le32_at(v4, 8);
  const auto es = entries(v4);
  ASSERT_EQ(es.size(), 2u);
  auto expected_for = [&](std::size_t n) -> std::string {
    if (n < 8) return "compact-block: missing magic";
    if (n < 12) return "compact-block: truncated u32";
    if (n < 12 + h) return "compact-block: truncated header";
    if (n < 16 + h) return "compact-block: truncated u32";
    for (const Entry& e : es) {
      if (n == e.at) return "compact-block: truncated tag";
      if (n < e.at + 5) return "compact-block: truncated u32";
      if (n < e.at + 5 + e.len) return "compact-block: truncated tx body";
    }
    return "";
  };
  for (std::size_t n = 0; n < v4.size(); ++n) {
    auto d = decode_compact_stored_block(ByteView(v4.data(), n));
    ASSERT_FALSE(d) << n;
    EXPECT_EQ(d.error(), expected_for(n)) << n;
  }
  EXPECT_TRUE(decode_compact_stored_block(v4));
}

TEST(CompactStoredBlock, MalformedEntries) {
  const Block b = block_with({eligible_transfer(), Transaction{}});
  const Bytes v4 = *encode_compact_stored_block(b);
  const auto es = entries(v4);
  const std::size_t h = le32_at(v4, 8);

  Bytes unknown = v4;
  unknown[es[1].at] = 2;
  EXPECT_EQ(decode_compact_stored_block(unknown).error(), "compact-block: unknown tx tag 2");

  // A tag-0 body that fails passes its own text up unchanged.
  Bytes bad_compact = v4;
  bad_compact[es[0].at + 5 + 6] = '!';
  EXPECT_EQ(decode_compact_stored_block(bad_compact).error(), "compact: missing TX::v4 prefix");

  // A tag-1 body that fails names the record decoder's error.
  Bytes bad_record = v4;
  bad_record[es[1].at + 5 + 131] = 12;  // transaction_type index
  EXPECT_EQ(decode_compact_stored_block(bad_record).error(),
            "compact-block tx decode: invalid value: integer `12`, expected variant index 0 <= i < 12");

  Bytes bad_header = v4;
  const std::size_t state_root_tag = 12 + 110;  // after the members of block_with() before it
  ASSERT_EQ(bad_header[state_root_tag], 1);
  bad_header[state_root_tag] = 2;
  EXPECT_EQ(decode_compact_stored_block(bad_header).error(),
            "compact-block header decode: tag for enum is not valid, found 2");

  // More entries announced than present.
  Bytes overcount = v4;
  overcount[12 + h] = 3;
  EXPECT_EQ(decode_compact_stored_block(overcount).error(), "compact-block: truncated tag");
  Bytes hostile = v4;
  for (int i = 0; i < 4; ++i) hostile[12 + h + i] = 0xFF;
  EXPECT_EQ(decode_compact_stored_block(hostile).error(), "compact-block: truncated tag");

  // Header length past the input.
  Bytes long_header = v4;
  long_header[11] = 0x7F;
  EXPECT_EQ(decode_compact_stored_block(long_header).error(), "compact-block: truncated header");
}

TEST(CompactStoredBlock, TolerancesAndHeaderTransactionsReplaced) {
  const Block b = block_with({Transaction{}});
  Bytes v4 = *encode_compact_stored_block(b);
  v4.push_back(0xAA);  // after the last entry
  EXPECT_EQ(*decode_compact_stored_block(v4), b);

  // Extra bytes inside a tag-1 body, after the transaction.
  Bytes padded;
  {
    Bytes tx = *transaction::encode_transaction_record(Transaction{});
    tx.push_back(0xBB);
    Block header = b;
    header.transactions = {eligible_transfer()};  // replaced by the entries
    Bytes head = *encode_block_record(header);
    padded.insert(padded.end(), kCompactBlockMagic.begin(), kCompactBlockMagic.end());
    for (int i = 0; i < 4; ++i) padded.push_back(static_cast<std::uint8_t>(head.size() >> (8 * i)));
    padded.insert(padded.end(), head.begin(), head.end());
    padded.insert(padded.end(), {1, 0, 0, 0, 1});
    for (int i = 0; i < 4; ++i) padded.push_back(static_cast<std::uint8_t>(tx.size() >> (8 * i)));
    padded.insert(padded.end(), tx.begin(), tx.end());
  }
  auto d = decode_compact_stored_block(padded);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, b);
}

TEST(DecodeStoredBlock, FormsAndFallbacks) {
  const Block b = block_with({eligible_transfer()});
  // The compact record form, with trailing bytes ignored.
  Bytes record = *encode_block_record(b);
  record.push_back(0);
  EXPECT_EQ(*decode_stored_block(record), b);
  // The version-4 form.
  EXPECT_EQ(decode_stored_block(*encode_compact_stored_block(b))->index, b.index);
  // The BlockV1 form becomes a Block without vrf_proof.
  Block v1 = b;
  v1.vrf_proof.reset();
  Bytes v1_bytes = *encode_block_record(v1);
  v1_bytes.pop_back();
  auto from_v1 = decode_stored_block(v1_bytes);
  ASSERT_TRUE(from_v1) << from_v1.error().message;
  EXPECT_EQ(*from_v1, v1);
  // Seven bytes: the BlockV1 attempt's error.
  auto short_input = decode_stored_block(Bytes(7, 0));
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().message, "io error: unexpected end of file");
  // A failing version-4 input never falls back.
  Bytes magic_only(kCompactBlockMagic.begin(), kCompactBlockMagic.end());
  magic_only.insert(magic_only.end(), {0, 0});
  auto v4_fail = decode_stored_block(magic_only);
  ASSERT_FALSE(v4_fail);
  EXPECT_EQ(v4_fail.error().message, "compact-block: truncated u32");
  EXPECT_EQ(v4_fail.error().kind, codec::CompactErrorKind::Custom);
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const char* v) { ::setenv(name_, v, 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EncodeBlockBytes, FollowsTheWireSwitch) {
  EnvGuard guard("VELTA_COMPACT_BLOCK_WIRE");
  const Block b = block_with({eligible_transfer()});
  const Bytes record = *encode_block_record(b);
  struct Case {
    const char* value;
    bool v4;
  };
  const Case cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"tRuE", true},
                        {"0", false}, {"yes", false}, {"true ", false}, {"", false}};
  for (const auto& c : cases) {
    guard.set(c.value);
    auto bytes = encode_block_bytes(b);
    ASSERT_TRUE(bytes);
    if (c.v4) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "VLBLKV4C") << c.value;
    } else {
      EXPECT_EQ(*bytes, record) << c.value;
    }
  }
  guard.unset();
  EXPECT_EQ(*encode_block_bytes(b), record);
}

TEST(LegacyStoredBlock, CompactFormAndConversion) {
  StoredBlock s;
  s.index = 3;
  s.previous_hash = "p";
  s.timestamp = 9;
  s.transactions = {"good-1", "bad", "good-2"};
  s.hash = "h";
  s.parent_hash = "p";
  s.difficulty = 2;
  s.poh = "poh";
  s.signature = "sig";
  s.slot = 30;
  s.state_root = "root";
  s.leader_pubkey = "leader";
  s.validator = "val";
  s.tx_root = "txr";
  auto bytes = codec::compact_encode(s);
  ASSERT_TRUE(bytes);
  auto back = decode_legacy_stored_block(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  StoredBlock empty;
  EXPECT_EQ(codec::compact_encode(empty)->size(), 106u);

  auto reader = [](std::string_view text) -> std::optional<Transaction> {
    if (text.rfind("good", 0) != 0) return std::nullopt;
    Transaction t;
    t.tx_hash = std::string(text);
    return t;
  };
  LegacyBlock legacy = stored_block_into_block(*back, reader);
  EXPECT_FALSE(legacy.complete());
  EXPECT_EQ(legacy.dropped_transactions, 1u);
  ASSERT_EQ(legacy.block.transactions.size(), 2u);
  EXPECT_EQ(legacy.block.transactions[0].tx_hash, "good-1");
  EXPECT_EQ(legacy.block.transactions[1].tx_hash, "good-2");
  EXPECT_EQ(legacy.block.tick_count, 1u);
  EXPECT_EQ(legacy.block.tx_root, "txr");
  EXPECT_EQ(legacy.block.state_root, std::optional<std::string>("root"));
  EXPECT_FALSE(legacy.block.temporal_anchor || legacy.block.execution_group_offsets || legacy.block.vrf_proof);
  EXPECT_FALSE(legacy.block.is_snapshot_stub);

  s.tick_count = 12;
  s.transactions = {"bad", "worse"};
  LegacyBlock none = stored_block_into_block(s, reader);
  EXPECT_EQ(none.block.tick_count, 12u);
  EXPECT_TRUE(none.block.transactions.empty());
  EXPECT_EQ(none.dropped_transactions, 2u);
}

}  // namespace
}  // namespace velta::blockchain
