#include "blockchain/block_tx_dedup.hpp"

#include <gtest/gtest.h>

#include "testing/captured_log.hpp"
#include "transaction/canonical.hpp"

namespace velta::blockchain {
namespace {

transaction::Transaction dedup_tx(std::uint64_t n) {
  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = "a";
  tx.to = "b";
  tx.amount = n;
  return tx;
}

TEST(DedupBlockTransactions, KeepsFirstOccurrences) {
  const auto a = dedup_tx(1), b = dedup_tx(2), c = dedup_tx(3);
  std::vector<transaction::Transaction> txs{a, b, a, c, b};
  test_support::CapturedLog log;
  EXPECT_EQ(dedup_block_transactions(9, txs), 2u);
  EXPECT_EQ(txs, (std::vector<transaction::Transaction>{a, b, c}));
  EXPECT_TRUE(log.contains("[BLOCK TX DEDUP] Slot 9: pruned 2 duplicate tx(s) before tx_root/state_root calculation "
                           "(sample=" +
                           transaction::canonical_tx_hash(a).substr(0, 16) + ")"));

  std::vector<transaction::Transaction> one{a};
  log.clear();
  EXPECT_EQ(dedup_block_transactions(9, one), 0u);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace velta::blockchain
