#pragma once
// Block execution services for tests: every recent-blockhash, signature and staking-state check
// passes, so a test sees execution alone.
#include <gtest/gtest.h>

#include "blockchain/execution/block_execution.hpp"

namespace velta::blockchain {

inline void pass_all_transaction_checks(BlockExecutionServices& services) {
  services.validate_recent_blockhash = [](const transaction::Transaction&, std::uint64_t,
                                          const Blockchain*) -> BlockchainStatus { return {}; };
  services.verify_transaction = [](const transaction::Transaction&, std::uint64_t) -> BlockchainStatus { return {}; };
  services.staking_state_digest = [](const storage::Database&) -> Result<Hash32, BlockchainError> {
    return Hash32{};
  };
}

// The two execution paths agree on everything the block changes.
inline void expect_same_block_result(const Result<BlockApplyResult, BlockchainError>& sequential,
                                     const Result<BlockApplyResult, BlockchainError>& parallel) {
  ASSERT_TRUE(sequential) << sequential.error().to_string();
  ASSERT_TRUE(parallel) << parallel.error().to_string();
  EXPECT_EQ(parallel->state_root, sequential->state_root);
  EXPECT_EQ(parallel->delta_hash, sequential->delta_hash);
  EXPECT_EQ(parallel->accounts, sequential->accounts);
  EXPECT_EQ(parallel->prior_accounts, sequential->prior_accounts);
  EXPECT_EQ(parallel->kv_updates, sequential->kv_updates);
  EXPECT_EQ(parallel->staking_ops, sequential->staking_ops);
  EXPECT_EQ(parallel->contract_deployments.size(), sequential->contract_deployments.size());
  EXPECT_EQ(parallel->total_fees, sequential->total_fees);
  EXPECT_EQ(parallel->burned_fees, sequential->burned_fees);
}

}  // namespace velta::blockchain
