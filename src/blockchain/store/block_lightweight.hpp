#pragma once
// The check a proposal passes before a vote or before it is cached as valid: the structural
// check, a parent with a real body held locally, and deterministic execution on top of it.
#include <memory>

#include "blockchain/block.hpp"
#include "blockchain/execution/block_execution.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// A block already in the chain with a body passes without execution. The chain read lock is
// held only for the lookups (the database lookup runs on the blocking pool under it);
// apply_block runs after it is released, with check_db_replay set.
// `db` may be null (no database lookup of the parent).
runtime::Task<Status> validate_block_lightweight(Block block, ChainLock& chain,
                                                 std::shared_ptr<const storage::Database> db,
                                                 const BlockExecutionServices& execution);

}  // namespace velta::blockchain
