// Compact block build and reconstruction, and the relay switch.
#include "vornic/engine/compact_block.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"
#include "transaction/ingress_settings.hpp"

namespace velta::vornic::compact_relay {
namespace {

transaction::Transaction compact_tx(const std::string& hash, std::uint64_t amount) {
  transaction::Transaction tx;
  tx.tx_hash = hash;
  tx.amount = amount;
  return tx;
}

blockchain::Block compact_source(std::vector<transaction::Transaction> txs) {
  blockchain::Block b;
  b.index = 9;
  b.slot = 12;
  b.hash = std::string(64, 'c');
  b.previous_hash = std::string(64, 'b');
  b.signature = "sig";
  b.transactions = std::move(txs);
  return b;
}

TEST(CompactBlock, BuildAndReconstructTable) {
  const auto a = compact_tx("tx-a", 1), b = compact_tx("tx-b", 2), c = compact_tx("tx-c", 3);
  struct Case {
    const char* name;
    std::vector<transaction::Transaction> block_txs;
    std::vector<transaction::Transaction> bodies;
    const char* error;  // empty: the block comes back whole
  };
  const Case cases[] = {
      {"empty block", {}, {}, ""},
      {"bodies in order", {a, b, c}, {a, b, c}, ""},
      {"one body fewer", {a, b, c}, {a, b}, "compact reconstruct: body count 2 != refs 3"},
      {"one body more", {a}, {a, b}, "compact reconstruct: body count 2 != refs 1"},
      {"swapped bodies", {a, b, c}, {b, a, c}, "compact reconstruct: rebuilt block hash != full_block_hash"},
      {"a changed body", {a, b}, {a, compact_tx("tx-b", 5)}, "compact reconstruct: rebuilt block hash != full_block_hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = compact_source(c.block_txs);
    auto compact = build_compact_block(block);
    ASSERT_TRUE(compact) << compact.error();
    EXPECT_TRUE(compact->header.transactions.empty());
    EXPECT_EQ(compact->tx_refs.size(), c.block_txs.size());
    for (std::size_t i = 0; i < c.block_txs.size(); ++i) EXPECT_EQ(compact->tx_refs[i], c.block_txs[i].tx_hash);
    EXPECT_EQ(compact->full_block_hash, full_block_digest(block).value());
    auto rebuilt = reconstruct_compact_block(*compact, c.bodies);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(rebuilt) << rebuilt.error();
      EXPECT_EQ(*rebuilt, block);
    } else {
      ASSERT_FALSE(rebuilt);
      EXPECT_EQ(rebuilt.error(), c.error);
    }
  }
}

TEST(CompactBlock, TheDigestCoversEveryField) {
  const auto block = compact_source({compact_tx("tx-a", 1)});
  auto other = block;
  other.slot += 1;
  EXPECT_NE(full_block_digest(block).value(), full_block_digest(other).value());
}

TEST(CompactBlock, RelaySwitch) {
  for (auto [value, on] : {std::pair<std::optional<std::string>, bool>{"True", false}, {" yes ", true}, {"1", true},
                           {"ON", true}, {"On", false}, {"", false}, {std::nullopt, false}}) {
    test_support::ScopedEnv env("VELTA_COMPACT_BLOCK_RELAY", value);
    EXPECT_EQ(transaction::compact_block_relay_enabled(), on) << value.value_or("unset");
  }
}

}  // namespace
}  // namespace velta::vornic::compact_relay
