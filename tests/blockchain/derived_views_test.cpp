#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "blockchain/derived_views.hpp"
#include "transaction/canonical.hpp"

namespace velta::blockchain {
namespace {

TEST(DerivedViews, LineageAndIds) {
  EXPECT_TRUE(block_lineage({}).empty());
  EXPECT_TRUE(transaction_ids({}).empty());
  std::vector<Block> blocks(2);
  blocks[0].hash = "a";
  blocks[0].previous_hash = "g";
  blocks[0].parent_hash = "not this";
  blocks[0].slot = 1;
  blocks[1].hash = "b";
  blocks[1].previous_hash = "a";
  blocks[1].slot = 2;
  EXPECT_EQ(block_lineage(blocks), (std::vector<LineageEntry>{{"a", "g", 1}, {"b", "a", 2}}));

  std::vector<Transaction> txs(2);
  txs[1].fee = 1;
  auto ids = transaction_ids(txs);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], transaction::canonical_tx_hash(txs[0]));
  EXPECT_NE(ids[0], ids[1]);
}

TEST(DerivedViews, PrecheckOutcomes) {
  Block block;
  block.slot = 101;
  block.transactions.resize(4);
  block.transactions[0].last_valid_slot = 0;    // never expires
  block.transactions[1].last_valid_slot = 101;  // expires after this slot
  block.transactions[2].last_valid_slot = 100;  // expired
  block.transactions[3].last_valid_slot = 100;  // expired, but its signature failed first
  std::vector<std::optional<std::string>> results = {std::nullopt, std::nullopt, std::nullopt, "bad sig"};
  auto out = transaction_precheck_outcomes(block, results);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(out[0] || out[1]);
  ASSERT_TRUE(out[2]);
  EXPECT_EQ(out[2]->kind(), BlockchainErrorKind::Validation);
  EXPECT_EQ(out[2]->text(), "Transaction expired: slot 101 > 100");
  ASSERT_TRUE(out[3]);
  EXPECT_EQ(out[3]->kind(), BlockchainErrorKind::InvalidSignature);
  EXPECT_EQ(out[3]->text(), "bad sig");

  // Fewer results than transactions: the unchecked ones fail instead of being dropped.
  auto short_out = transaction_precheck_outcomes(block, std::span(results).first(2));
  ASSERT_EQ(short_out.size(), 4u);
  ASSERT_TRUE(short_out[2]);
  EXPECT_EQ(short_out[2]->text(), "no signature check result for transaction 2");
  EXPECT_TRUE(transaction_precheck_outcomes(Block{}, {}).empty());
}

TEST(DerivedViews, KeypairFromJson) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  auto pair = crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
  nlohmann::json arr = nlohmann::json::array();
  for (auto b : seed) arr.push_back(b);
  for (auto b : pair.public_key) arr.push_back(b);
  auto loaded = keypair_bytes_from_json(arr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->public_key, pair.public_key);

  struct Case {
    nlohmann::json value;
    std::string error;
  };
  auto with = [&](std::size_t i, nlohmann::json v) {
    nlohmann::json a = arr;
    a[i] = std::move(v);
    return a;
  };
  nlohmann::json short_arr = arr;
  short_arr.erase(short_arr.end() - 1);
  std::vector<Case> cases = {
      {short_arr, "key pair must be an array of exactly 64 integers"},
      {nlohmann::json::object(), "key pair must be an array of exactly 64 integers"},
      {with(3, 256), "key pair element 3 is not an integer from 0 to 255"},
      {with(3, -1), "key pair element 3 is not an integer from 0 to 255"},
      {with(3, 2.5), "key pair element 3 is not an integer from 0 to 255"},
      {with(3, "3"), "key pair element 3 is not an integer from 0 to 255"},
      {with(40, (pair.public_key[8] + 1) % 256), "key pair public key does not match its seed"},
  };
  for (const auto& c : cases) {
    auto r = keypair_bytes_from_json(c.value);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DerivedViews, SplitPeerList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_peer_list("a, b;;c "), (V{"a", "b", "c"}));
  EXPECT_EQ(split_peer_list(" ,; \t\n"), V{});
  EXPECT_EQ(split_peer_list("a\tb"), V{"a\tb"});
  EXPECT_EQ(split_peer_list("\xe3\x80\x80" "x\xc2\xa0,y"), (V{"x", "y"}));  // U+3000 and U+00A0 trimmed
  EXPECT_EQ(split_peer_list(""), V{});
}

}  // namespace
}  // namespace velta::blockchain
