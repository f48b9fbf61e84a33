#pragma once
// The chain rollback: removes every block above a target index from the in-memory chain and
// the ledger, reverts their state block by block (revert_block_state), hands the user
// transactions of the removed window blocks back to the fabric and makes the target the tip
// again, in memory and in the main database (one RollbackTip through the write actor).
//
// Gates run first and change nothing: a target below the materialized finalized slot, more
// blocks than the depth cap (50, or 100,000 when deep reorgs are allowed; no cap below an
// effective height of 101), a genesis wipe of an established chain, and blocks whose staking
// effects cannot be reverted (the only refusal returned as an error; it also requests the
// emergency resync). Writes after the gates are atomic per block, not per rollback.
//
// The caller holds the chain write lock for the whole call; ledger reads and reverts are
// awaited under it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/darid_arozer.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t kRollbackNormalCap = 50;
inline constexpr std::uint64_t kRollbackDeepCap = 100'000;
inline constexpr std::uint64_t kRollbackSmallChainBound = 101;

// Whether any transaction delegates, undelegates, registers or exits a validator, or
// withdraws stake.
bool block_has_staking_transactions(const Block& block);

struct UndoStores {
  std::shared_ptr<const storage::Database> database;
  // The ledger's block store; null reads as "not found" and deletes nothing.
  std::shared_ptr<storage::DaridArozer> ledger;
  // The write actor that moves the stored tip back; empty: DB_WRITER when it is set, else
  // the same command written directly to `database`.
  std::optional<storage::DbWriterSender> writer;
  // Whether a chain sync holds a live lease; empty: none does.
  std::function<bool()> sync_lease_live;
  // Takes the user transactions of the removed window blocks; empty: the process fabric,
  // when the ingress runs (otherwise they are dropped).
  std::function<void(std::vector<transaction::Transaction>)> requeue;
  // The two direct writes; empty: the ledger's blocks family and the main database.
  std::function<Status(std::uint64_t index)> delete_ledger_block;
  std::function<Status(storage::WriteBatch& batch)> write_main_batch;
};

// Rolls the chain back so that `target_index` is the tip (see above). Gives the number of
// window blocks removed (0 when nothing was to do or a gate refused), or the staking
// refusal "rollback refused before mutation: ...".
runtime::Task<Result<std::uint64_t>> undo_blocks(ChainWriteGuard& chain, UndoStores stores, std::uint64_t target_index,
                                                 bool allow_deep_reorg);

}  // namespace velta::blockchain
