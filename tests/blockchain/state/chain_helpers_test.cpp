// Shared chain helpers: the height, the legacy identity, the burned supply and the key check.
#include <gtest/gtest.h>

#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "store_support.hpp"
#include "support.hpp"
#include "util/base58.hpp"

namespace velta::blockchain::test {
namespace {

TEST(ChainHelpers, LatestBlockIndexTakesTheLargestSource) {
  ChainFixture f;
  EXPECT_EQ(latest_block_index(f.read()), 0u);
  {
    auto w = f.write();
    append_replayed_block(w, body_block(3, 3, hex_hash(3, 70), std::string(64, '0')));
    w->index_block_hash(hex_hash(99, 70), 40);
  }
  EXPECT_EQ(latest_block_index(f.read()), 40u);
}

TEST(ChainHelpers, LegacyIdentityMatchesTheCurrentOneOnlyOutsideContracts) {
  transaction::Transaction tx;
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = 5;
  tx.transaction_type = transaction::TransactionType::Transfer;
  EXPECT_EQ(legacy_transaction_identity(tx), transaction::canonical_tx_hash(tx));
  tx.transaction_type = transaction::TransactionType::ContractCall;
  EXPECT_NE(legacy_transaction_identity(tx), transaction::canonical_tx_hash(tx));
  EXPECT_EQ(legacy_transaction_identity(tx).size(), 64u);
}

TEST(ChainHelpers, BurnedSupplyReadsOnlySixteenBytes) {
  StoreFixture s;
  auto meta = s.store->cf(storage::META_CF);
  EXPECT_EQ(load_burned_supply(*s.store), 0u);
  struct Case {
    std::size_t size;
    u128 expected;
  };
  for (Case c : {Case{15, 0}, Case{17, 0}, Case{16, 1}}) {
    Bytes value(c.size, 0);
    value.back() = 1;
    ASSERT_TRUE(s.store->put(meta, storage::META_BURNED_SUPPLY, value));
    EXPECT_EQ(load_burned_supply(*s.store), c.expected) << c.size;
  }
}

TEST(ChainHelpers, ValidatorKeyComparesTheBase58TextExactly) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 7;
  std::string text = util::base58_encode(key);
  EXPECT_TRUE(validator_key_matches(text, key));
  EXPECT_FALSE(validator_key_matches(" " + text, key));
}

}  // namespace
}  // namespace velta::blockchain::test
