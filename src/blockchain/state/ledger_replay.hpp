#pragma once
// The start-up ledger replay: reads the blocks of the main database and of the ledger
// database, runs the account-state phase, and rebuilds the in-memory chain from the stored
// blocks (all of them up to 16,384, else genesis and the newest 16,383), pushed as stored in
// chunks of 50 under the chain write lock, yielding between chunks.
//
// The stores are streamed: only genesis, the newest 16,384 blocks and one small summary per
// stored index (with the key it was read under) are held, never every stored block; the
// opt-in incremental account replay reads the stored blocks a second time, one at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/state/account_state_check.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "storage/ledger.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::size_t REPLAY_RING_CAPACITY = 16'384;
inline constexpr std::size_t REPLAY_CHUNK_BLOCKS = 50;
inline constexpr std::uint64_t REPLAY_PROGRESS_INTERVAL = 5'000;

// Where the replay reads from. `ledger` null: the ledger database is not open.
struct LedgerReplaySources {
  std::shared_ptr<const storage::Database> database;
  std::shared_ptr<storage::DaridArozer> ledger;
  // The canonical genesis block, used when no store holds index 0; empty: none available.
  std::function<std::optional<Block>()> genesis;
  // Block execution for the opt-in incremental account replay; empty: not available.
  ReplayBlockExecutor execute_block;
};

// The replay over explicit sources. Errors: a store that cannot be read ("Database error:
// Iter blocks failed: {}"), and the account-state phase's errors; nothing of the chain is
// changed by a store error.
runtime::Task<Status> replay_ledger_from(const LedgerReplaySources& sources, std::shared_ptr<ChainLock> chain);

// The replay over the main database, the process-wide ledger object and the compiled-in
// genesis block.
runtime::Task<Status> replay_ledger(std::shared_ptr<const storage::Database> database, std::shared_ptr<ChainLock> chain,
                                    ReplayBlockExecutor execute_block);

}  // namespace velta::blockchain
