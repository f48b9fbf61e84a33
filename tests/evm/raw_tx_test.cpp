// Raw EVM transaction decoding: the EIP-155 worked example, the error table, leniencies and
// the gas-limit reader against the full decoder.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "evm/raw_tx.hpp"
#include "evm/tx_signing.hpp"
#include "util/hex.hpp"

namespace velta::evm {
namespace {

Bytes rawtx_hex(std::string_view s) { return *util::hex_decode(s); }

nlohmann::json fixture() {
  std::ifstream in(std::string(VELTA_VECTORS_DIR) + "/eip155_legacy.json");
  return nlohmann::json::parse(in);
}

// The fixture's items, to rebuild variants of it.
std::vector<Bytes> fixture_items() {
  Bytes raw = rawtx_hex(fixture()["raw"].get<std::string>());
  auto h = read_rlp_header(raw);
  return *split_rlp_list(ByteView(raw).subspan(h->payload_offset));
}

Bytes legacy_with(std::vector<Bytes> items) { return rlp_wrap_list(test::concat(items)); }

TEST(RawTx, DecodesTheEip155Example) {
  auto doc = fixture();
  Bytes raw = rawtx_hex(doc["raw"].get<std::string>());
  auto d = decode_raw_evm_transaction(raw);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->tx_type, 0);
  EXPECT_EQ(d->nonce, 9u);
  EXPECT_TRUE(d->gas_price == static_cast<u128>(20'000'000'000ULL));
  EXPECT_EQ(d->gas_limit, 21000u);
  EXPECT_EQ(d->to, std::optional<std::string>("0x3535353535353535353535353535353535353535"));
  EXPECT_TRUE(d->value == static_cast<u128>(1'000'000'000'000'000'000ULL));
  EXPECT_EQ(d->v, 37u);
  EXPECT_EQ(d->chain_id, 1u);
  EXPECT_EQ(d->from, doc["sender"].get<std::string>());
  EXPECT_EQ(d->hash, "0x" + util::hex_encode(crypto::keccak256(raw)));
  // The signing hash of the example recovers the same sender.
  Hash32 signing{};
  ASSERT_TRUE(util::hex_decode_into(doc["signing_hash"].get<std::string>(), signing));
  auto items = fixture_items();
  auto r = rlp_item_bytes(items[7]);
  auto s = rlp_item_bytes(items[8]);
  EXPECT_EQ(recover_evm_sender(signing, *r, *s, 0).value_or(""), doc["sender"].get<std::string>());
  EXPECT_EQ(parse_evm_tx_payload(raw), std::optional<std::uint64_t>(21000));
}

TEST(RawTx, HighSTwinIsRefused) {
  auto items = fixture_items();
  // s' = n - s with the other parity recovers the same key, but high s is refused.
  Word n = Word::from_be(rawtx_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141").data(), 32);
  Bytes s = *rlp_item_bytes(items[8]);
  Word high = sub(n, Word::from_be(s.data(), s.size()));
  items[6] = test::u64_item(38);
  items[8] = rlp_encode_bytes(high.to_be32());
  auto d = decode_raw_evm_transaction(legacy_with(items));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "recover: signature error");
}

TEST(RawTx, ErrorTable) {
  auto items = fixture_items();
  auto with = [&](std::size_t i, Bytes item) {
    auto copy = items;
    copy[i] = std::move(item);
    return legacy_with(copy);
  };
  auto eleven = test::concat(std::vector<Bytes>(11, Bytes{0x80}));
  struct Case {
    const char* name;
    Bytes raw;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "empty tx"},
      {"lone 0x02", {0x02}, "rlp: empty"},
      {"0x02 0x80", {0x02, 0x80}, "1559: not a list"},
      {"first byte 0x00", {0x00, 0xc0}, "unsupported tx type 0x00"},
      {"first byte 0x03", {0x03, 0xc0}, "unsupported tx type 0x03"},
      {"first byte 0x80", {0x80}, "unsupported tx type 0x80"},
      {"type 2 with 11 items", test::concat({Bytes{0x02}, rlp_wrap_list(eleven)}), "1559: too few items"},
      {"type 1 with 10 items", test::concat({Bytes{0x01}, rlp_wrap_list(test::concat(std::vector<Bytes>(10, Bytes{0x80})))}),
       "2930: too few items"},
      {"legacy with 8 items", rlp_wrap_list(test::concat(std::vector<Bytes>(8, Bytes{0x80}))), "legacy: too few items"},
      {"v = 31", with(6, test::u64_item(31)), "bad recovery id"},
      {"v = 26", with(6, test::u64_item(26)), "bad recovery id"},
      {"v = 29 (x = r + n above p)", with(6, test::u64_item(29)), "recover: signature error"},
      {"v = 30", with(6, test::u64_item(30)), "recover: signature error"},
      {"33-byte r", with(7, rlp_encode_bytes(test::concat({Bytes{0x00}, *rlp_item_bytes(items[7])}))),
       "sig component too long"},
      {"r = 0", with(7, Bytes{0x80}), "sig: signature error"},
      {"item past the list", {0xc2, 0x85, 0x01}, "rlp: item overflow"},
      {"outer list past the input", {0xc5, 0x80}, "rlp: outer list overflow"},
      {"truncated long length", {0xf9, 0x01}, "rlp: trunc list len"},
  };
  for (const auto& c : cases) {
    auto d = decode_raw_evm_transaction(c.raw);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), c.error) << c.name;
  }
}

TEST(RawTx, LegacyVGivesRecoveryIdAndChainId) {
  auto items = fixture_items();
  struct Case {
    std::uint64_t v;
    std::uint64_t chain_id;
  };
  for (auto c : {Case{27, 0}, Case{28, 0}, Case{35, 0}, Case{36, 0}, Case{37, 1}}) {
    auto copy = items;
    copy[6] = test::u64_item(c.v);
    auto d = decode_raw_evm_transaction(legacy_with(copy));
    ASSERT_TRUE(d) << c.v << ": " << d.error();
    EXPECT_EQ(d->chain_id, c.chain_id) << c.v;
  }
}

TEST(RawTx, LenientFormsAndTrailingBytes) {
  auto items = fixture_items();
  Bytes raw = legacy_with(items);
  auto base = decode_raw_evm_transaction(raw);
  ASSERT_TRUE(base);
  // Trailing bytes change only the hash.
  Bytes longer = raw;
  longer.push_back(0x00);
  auto t = decode_raw_evm_transaction(longer);
  ASSERT_TRUE(t);
  EXPECT_NE(t->hash, base->hash);
  EXPECT_EQ(t->from, base->from);
  EXPECT_EQ(t->nonce, base->nonce);
  // A nonce written 0x82 0x00 0x05 reads 5; a 9-byte nonce keeps its last 8 bytes.
  items[0] = Bytes{0x82, 0x00, 0x05};
  auto n = decode_raw_evm_transaction(legacy_with(items));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->nonce, 5u);
  items[0] = rlp_encode_bytes(Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x07});
  auto nine = decode_raw_evm_transaction(legacy_with(items));
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->nonce, 7u);
  // An empty `to` is a creation.
  items[3] = Bytes{0x80};
  auto create = decode_raw_evm_transaction(legacy_with(items));
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->to);
}

TEST(RawTx, GasLimitReaderAgreesWithTheDecoder) {
  std::mt19937_64 rng(11);
  std::array<std::uint8_t, 32> key{};
  key.fill(0x46);
  int decoded = 0;
  for (int i = 0; i < 200; ++i) {
    test::UnsignedTx t;
    t.nonce = rng() % 1000;
    t.gas_limit = rng() >> (rng() % 64);
    t.gas_price = rng();
    if (rng() % 4) t.to = Bytes(20, static_cast<std::uint8_t>(rng()));
    t.data = Bytes(rng() % 80, 0xab);
    Bytes raw = test::sign_legacy(t, 7789, key);
    auto d = decode_raw_evm_transaction(raw);
    ASSERT_TRUE(d) << d.error();
    ++decoded;
    EXPECT_EQ(parse_evm_tx_payload(raw), std::optional<std::uint64_t>(d->gas_limit));
  }
  EXPECT_EQ(decoded, 200);
  // Fewer items than the decoder needs are enough for the reader.
  EXPECT_EQ(parse_evm_tx_payload(rlp_wrap_list(Bytes{0x80, 0x80, 0x82, 0x52, 0x08})), std::optional<std::uint64_t>(21000));
  Bytes five = test::concat({Bytes{0x02}, rlp_wrap_list(Bytes{0x01, 0x80, 0x80, 0x80, 0x83, 0x01, 0x00, 0x00})});
  EXPECT_EQ(parse_evm_tx_payload(five), std::optional<std::uint64_t>(65536));
  for (Bytes none : {Bytes{}, Bytes{0x03}, Bytes{0x80}, Bytes{0x02}}) EXPECT_FALSE(parse_evm_tx_payload(none));
}

}  // namespace
}  // namespace velta::evm
