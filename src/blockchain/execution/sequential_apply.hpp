#pragma once
// Applies a block's transactions one after another, in block order, to the account cache
// of the execution context, and shares each fee between burning and the block's leader.
#include <cstdint>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "blockchain/execution/execution_context.hpp"
#include "contract/token_instruction.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// A 128-bit amount whose upper half is not zero becomes 2^64 - 1.
std::uint64_t clamp_amount_to_u64(u128 amount);

// Withdraw(from, to), then Undelegate(from, to, amount clamped) when the amount is not zero.
std::vector<StakingOp> withdraw_stake_ops(const transaction::Transaction& tx);

// Runs one token operation of the block on the block's working token state (copied from the
// registered QMX program at the first one) and appends its record writes. A refusal is
// logged and changes nothing; without a registered program nothing happens.
void apply_token_op(ExecutionContext& ctx, contract::TokenInstruction instruction, const std::string& signer,
                    const std::string& tx_hash);

// Refuses the block when a sender or recipient is missing from the cache (AccountNotFound) or
// a sender cannot cover `need` (InsufficientBalance). Contract transactions take the path of a
// node without contract store.
BlockchainStatus apply_block_sequentially(ExecutionContext& ctx, const Block& block);
// The same with the block's canonical transaction hashes already at hand (block order).
BlockchainStatus apply_block_sequentially(ExecutionContext& ctx, const Block& block,
                                          const std::vector<std::string>& tx_hashes);

// Counts the fee, burns half (rounded down) and credits the rest to the block's leader,
// loading the leader's account on first use. Fails only when that load fails.
BlockchainStatus distribute_fee(ExecutionContext& ctx, std::uint64_t fee, const Block& block);

}  // namespace velta::blockchain
