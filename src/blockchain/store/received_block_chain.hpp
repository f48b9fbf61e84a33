#pragma once
// The end of the intake of a block rebuilt from shreds, once its batch is durable: the
// in-memory chain insert under the chain write lock (10 s), with the balances, the burned
// fees, the hash index, the recent-hash window and the materialized slot; then, outside that
// lock, the base-fee update and its persisted state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "blockchain/block.hpp"
#include "blockchain/block_apply_result.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr auto kReceivedBlockChainLockTimeout = std::chrono::seconds(10);

struct ReceivedBlockChainServices {
  std::shared_ptr<const storage::Database> database;
  std::shared_ptr<ChainLock> chain;
  // Records the materialized slot; empty: the node's latest-slot file (write_latest_slot).
  std::function<Status(std::uint64_t slot)> write_latest_slot;
};

// Inserts `block` (executed as `result`) into the in-memory chain. The balances, the burned
// supply and BURN_COUNTED_BLOCKS change only once the chain accepted the block. Errors:
// "Blockchain write lock timeout (10s) in atomically_commit_block", "Block #{} rejected by
// chain validation", the latest-slot write's text. A failed fee update is only logged.
runtime::Task<Status> insert_received_block(const Block& block, const BlockApplyResult& result,
                                            const ReceivedBlockChainServices& services);

// The fee part on its own: feeds the block's compute units into the base fee and persists the
// market; logs "Fee market adjustment failed: {}" (warning) or the debug line of success.
runtime::Task<void> adjust_fee_market_after_block(storage::Store& db, const Block& block);

// The compute units the block's transactions consume.
std::uint64_t block_compute_units(const Block& block);

}  // namespace velta::blockchain
