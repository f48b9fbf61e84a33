#include <gtest/gtest.h>

#include "blockchain/store/store_handles.hpp"
#include "runtime/testing.hpp"
#include "staking/stake_records.hpp"

namespace velta::blockchain {
namespace {

// The absent-service answers first (the cells are set once per process), then the forwards.
TEST(BlockStoreHandles, AbsentServicesDropAndInstalledOnesReceive) {
  EXPECT_EQ(staking_manager_handle(), nullptr);
  Block block;
  block.index = 7;
  publish_latest_block(block);          // no record: nothing happens
  send_to_post_commit_queue("dropped");  // no queue: dropped
  cm_add_block("h", "p", 3);             // no vote actor: dropped

  auto record = std::make_shared<LatestBlockRecord>();
  ASSERT_TRUE(LATEST_BLOCK_RECORD.set(record));
  auto queue = std::make_shared<PostCommitQueue>();
  ASSERT_TRUE(POST_COMMIT_QUEUE.set(queue));
  publish_latest_block(block);
  ASSERT_TRUE(record->latest());
  EXPECT_EQ(record->latest()->block.index, 7u);
  EXPECT_GT(record->latest()->recorded_at_ms, 0u);
  send_to_post_commit_queue(std::vector<std::string>{"a", "b"});
  auto item = queue->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<std::vector<std::string>>(*item).size(), 2u);
  EXPECT_EQ(&account_store_map(), &account::ACCOUNTS());
  EXPECT_EQ(&account_balance_cache(), &account::ACCOUNT_BALANCE_CACHE());
}

TEST(BlockStoreHandlesDeathTest, TheLedgerDatabaseMustExist) {
  EXPECT_EXIT((void)ledger_db(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velta::blockchain
