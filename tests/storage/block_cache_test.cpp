#include "storage/block_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace velta::storage {
namespace {

blockchain::Block block_with(std::size_t n, std::size_t transactions) {
  auto block = testing::make_block(n, "block-" + std::to_string(n));
  block.transactions.resize(transactions);
  return block;
}

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_block_caches(); }
  void TearDown() override { clear_block_caches(); }
  static bool cached(std::size_t n) { return cached_block_lookup("block-" + std::to_string(n)).has_value(); }
};

// Full blocks leave by the transactions they hold together, least recently used first.
TEST_F(BlockCacheTest, TransactionsInAllStayWithinTheBudget) {
  constexpr std::size_t kPerBlock = kBlockCacheTransactionBudget / 4;
  for (std::size_t n = 0; n < 4; ++n) cache_block(block_with(n, kPerBlock));
  ASSERT_TRUE(cached(0));  // a use: block 1 is now the least recently used
  cache_block(block_with(4, 1));
  EXPECT_FALSE(cached(1));
  for (std::size_t n : {0, 2, 3, 4}) EXPECT_TRUE(cached(n)) << n;

  cache_block(block_with(3, 1));  // replacing a block gives its transactions back
  cache_block(block_with(5, kPerBlock - 1));
  for (std::size_t n : {0, 2, 3, 4, 5}) EXPECT_TRUE(cached(n)) << n;
}

TEST_F(BlockCacheTest, ABlockOverTheBudgetAloneStaysUntilTheNext) {
  cache_block(block_with(0, 1));
  cache_block(block_with(1, kBlockCacheTransactionBudget + 1));
  EXPECT_FALSE(cached(0));
  EXPECT_TRUE(cached(1));
  cache_block(block_with(2, 1));
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cached(2));
}

TEST_F(BlockCacheTest, EmptyBlocksLeaveByCount) {
  for (std::size_t n = 0; n <= kBlockCacheCapacity; ++n) cache_block(block_with(n, 0));
  EXPECT_FALSE(cached(0));
  EXPECT_TRUE(cached(1));
  EXPECT_TRUE(cached(kBlockCacheCapacity));
}

}  // namespace
}  // namespace velta::storage
