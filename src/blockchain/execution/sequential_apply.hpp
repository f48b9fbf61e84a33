#pragma once
// Applies a block's transactions one after another, in block order, to the account cache
// of the execution context, and shares each fee between burning and the block's leader.
#include <cstdint>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "blockchain/execution/execution_context.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// `need` of a transaction: the fee alone for StakeUndelegate, ValidatorExit and WithdrawStake,
// fee plus amount for the others; saturating.
u128 transaction_need(const transaction::Transaction& tx);

// A 128-bit amount whose upper half is not zero becomes 2^64 - 1.
std::uint64_t clamp_amount_to_u64(u128 amount);

// Withdraw(from, to), then Undelegate(from, to, amount clamped) when the amount is not zero.
std::vector<StakingOp> withdraw_stake_ops(const transaction::Transaction& tx);

// Refuses the block when a sender or recipient is missing from the cache (AccountNotFound) or
// a sender cannot cover `need` (InsufficientBalance). Contract transactions take the path of a
// node without contract store; token operations that of a node without the QMX program.
BlockchainStatus apply_block_sequentially(ExecutionContext& ctx, const Block& block);

// Counts the fee, burns half (rounded down) and credits the rest to the block's leader,
// loading the leader's account on first use. Fails only when that load fails.
BlockchainStatus distribute_fee(ExecutionContext& ctx, std::uint64_t fee, const Block& block);

}  // namespace velta::blockchain
