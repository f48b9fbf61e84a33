#pragma once
// Full validation of a received block against the block it must follow: resource limits,
// height and links, the temporal anchor, the published leader, hash, signature and slot VRF,
// then a scratch execution whose transaction and state roots must match the declared ones,
// and the hash, signature and VRF checks once more. Nothing is written.
#include <cstddef>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "blockchain/execution/block_execution.hpp"
#include "runtime/task.hpp"

namespace velta::blockchain {

// Accounts listed by the state-root mismatch report.
inline constexpr std::size_t kStateMismatchReportAccounts = 20;

// Success, or the first failed check as a Validation error; an error of the scratch
// execution is passed through unchanged. `parent` is the block found for `block.index - 1`
// (the canonical genesis block for index 0). Reads VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT,
// VELTA_VDF_MIN_ITERATIONS and VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT at every call.
runtime::Task<BlockchainStatus> validate_block(const Block& block, const Block& parent,
                                               const BlockExecutionServices& services);

// The error-level lines that precede a state-root refusal: the claimed and computed roots,
// the first 20 derived accounts in key order and the block's parent and transaction count.
void report_state_root_mismatch(const Block& block, const BlockApplyResult& result);

}  // namespace velta::blockchain
