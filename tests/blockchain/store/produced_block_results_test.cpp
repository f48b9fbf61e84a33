#include "blockchain/store/produced_block_results.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velta::blockchain {
namespace {

Block block_with_hash(const std::string& hash) {
  Block b;
  b.hash = hash;
  return b;
}

BlockApplyResult result_with_root(const std::string& root) {
  BlockApplyResult r;
  r.state_root = root;
  return r;
}

class ProducedBlockResultsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_produced_block_results(); }
  void TearDown() override { clear_produced_block_results(); }
};

TEST_F(ProducedBlockResultsTest, TakeRemovesTheEntryAndTheLatestInsertWins) {
  insert_produced_block_result("h1", result_with_root("a"));
  insert_produced_block_result("h1", result_with_root("b"));
  EXPECT_FALSE(take_produced_block_result(block_with_hash("other")).has_value());
  auto taken = take_produced_block_result(block_with_hash("h1"));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->state_root, "b");
  EXPECT_FALSE(take_produced_block_result(block_with_hash("h1")).has_value());
}

TEST_F(ProducedBlockResultsTest, OldestEntryGoesAtCapacity) {
  for (std::size_t i = 0; i <= kProducedBlockResultsCapacity; ++i) {
    insert_produced_block_result("h" + std::to_string(i), result_with_root(std::to_string(i)));
  }
  EXPECT_EQ(produced_block_results_size(), kProducedBlockResultsCapacity);
  EXPECT_FALSE(take_produced_block_result(block_with_hash("h0")).has_value());
  EXPECT_TRUE(take_produced_block_result(block_with_hash("h1")).has_value());
  EXPECT_TRUE(take_produced_block_result(block_with_hash("h" + std::to_string(kProducedBlockResultsCapacity))));
}

TEST(ProducedResultMatches, RootTxRootAndTransactionTypesDecide) {
  using transaction::TransactionType;
  BlockApplyResult result;
  result.state_root = "root";
  result.tx_root = "txroot";
  auto make = [](std::optional<std::string> root, std::string tx_root, std::vector<TransactionType> types) {
    Block b;
    b.state_root = std::move(root);
    b.tx_root = std::move(tx_root);
    for (auto t : types) {
      transaction::Transaction tx;
      tx.transaction_type = t;
      b.transactions.push_back(tx);
    }
    return b;
  };
  struct Case {
    Block block;
    bool matches;
  };
  const std::vector<Case> cases = {
      {make("root", "txroot", {TransactionType::Transfer, TransactionType::Vote, TransactionType::EvmTransfer}), true},
      {make("root", "txroot", {}), true},
      {make(std::nullopt, "txroot", {}), false},
      {make("other", "txroot", {}), false},
      {make("root", "other", {}), false},
      {make("root", "txroot", {TransactionType::Transfer, TransactionType::TokenOp}), false},
      {make("root", "txroot", {TransactionType::StakeDelegate}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(produced_result_matches(cases[i].block, result), cases[i].matches) << "case " << i;
  }
}

}  // namespace
}  // namespace velta::blockchain
