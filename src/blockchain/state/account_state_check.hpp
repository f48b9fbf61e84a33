#pragma once
// The start-up account-state phase of the ledger replay: whether the durable account state
// (the accounts family and its neighbours) covers the stored ledger, judged by the account
// commit marker, and what to do when it does not. Also the marker's writers and the two
// process-wide hash sets the block store and the replay share.
//
// Account commit marker: meta_cf "accounts_committed_slot" (be8), "accounts_committed_index"
// (be8) and "accounts_committed_hash" (the hash text), always written together.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/block_apply_result.hpp"
#include "blockchain/error.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t DEFAULT_ACCOUNT_REBUILD_MAX_BLOCKS = 500'000;

// Transaction hash texts already applied, and block hash texts whose burned amount is already
// counted in the chain's burned supply. Created on first use.
using HashTextSet = util::ShardedMap<std::string, bool>;
HashTextSet& APPLIED_TX_HASHES();
HashTextSet& BURN_ACCOUNTED_BLOCKS();

// Writes the marker in one batch, flushes the write-ahead log and marks account state
// trusted ("account commit marker persisted"). Errors: "failed to persist account commit
// marker: {}", "failed to flush account commit marker: {}".
Status persist_account_commit_marker(const storage::Database& db, std::uint64_t slot, std::uint64_t index,
                                     std::string_view hash);

// The settings of the phase, read at the point of use.
// VELTA_STARTUP_ACCOUNT_REBUILD: off only for trimmed "0", "false" or "no" in any case.
bool startup_account_rebuild_enabled();
// VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY: on for trimmed "1", "true" or "yes" in any case.
bool startup_incremental_replay_enabled();
// VELTA_STARTUP_ACCOUNT_REBUILD_MAX_BLOCKS: untrimmed unsigned decimal, one optional "+".
std::uint64_t startup_account_rebuild_max_blocks();

// One stored block as the phase sees it.
struct StoredBlockFacts {
  std::uint64_t index = 0;
  std::uint64_t slot = 0;
  bool tx_block = false;  // not a snapshot stub, and carries transactions
  bool snapshot_stub = false;
};

// What the ledger replay knows of the stored ledger when the phase runs: one entry per
// stored index, ascending, and the tip's hash.
struct LedgerFacts {
  std::vector<StoredBlockFacts> blocks;
  std::string tip_hash;

  std::uint64_t tx_blocks() const;
  // Transaction blocks whose slot is above `marker_slot`.
  std::uint64_t pending_beyond(std::uint64_t marker_slot) const;
};

// The stored block behind `LedgerFacts::blocks[row]`; an error is a store that cannot be read.
using ReplayBlockLoader = std::function<runtime::Task<Result<Block>>(std::size_t row)>;
// Executes one block against the durable account state for the replay (block execution's
// sync entry, bound by the node): `previous` is the block replayed before it, or null.
using ReplayBlockExecutor =
    std::function<runtime::Task<Result<BlockApplyResult, BlockchainError>>(const Block* previous, const Block& block)>;

// What the incremental replay works with beyond the main database.
struct IncrementalReplayServices {
  std::shared_ptr<ChainLock> chain;
  ReplayBlockLoader load_block;
  ReplayBlockExecutor execute;  // empty: block execution is not available
};

// Runs the phase: trusted, marker moved to the tip, or untrusted with the resync requested;
// with VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY, the account effects of the blocks beyond the
// marker are executed again and written block by block, each batch with its marker, while
// every non-stub block is pushed into `replay.chain`. Errors end the ledger replay with their
// text; batches already written stay written.
runtime::Task<Status> check_startup_account_state(const LedgerFacts& facts, std::shared_ptr<const storage::Database> db,
                                                  const IncrementalReplayServices& replay);

}  // namespace velta::blockchain
