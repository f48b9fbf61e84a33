#pragma once
// Block execution services for tests: every recent-blockhash, signature and staking-state check
// passes, so a test sees execution alone.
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

}  // namespace velta::blockchain
