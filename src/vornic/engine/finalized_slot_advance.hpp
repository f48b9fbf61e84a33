#pragma once
// The engine's own move of its finalized slot (durable first), and the publication of an
// authenticated finalized checkpoint (a restored snapshot, the start-up cache, an operator)
// into the engine, the chain state, the database, the cache file and the consensus manager,
// in that order; an error after the engine step leaves the earlier updates in place.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "consensus/manager.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/checkpoint_cache.hpp"

namespace velta::storage {
class Database;
}

namespace velta::vornic {

inline constexpr auto CHECKPOINT_CM_LOCK_TIMEOUT_SECS = std::chrono::seconds(2);

// finalized_hashes[slot] = hash and meta_cf last_finalized_slot = slot in one durable batch,
// on the blocking pool (persist_finalized_slot_atomic). Errors: "Missing CF '{}'", "DB atomic
// write error (finalization): {}", "Join error: {}".
runtime::Task<Status> persist_finality_atomic(std::shared_ptr<const storage::Database> db, std::uint64_t slot,
                                              std::string hash);

inline runtime::Task<Status> persist_finalized_slot_atomic(std::shared_ptr<const storage::Database> db,
                                                          std::uint64_t slot, std::string hash) {
  return persist_finality_atomic(std::move(db), slot, std::move(hash));
}

// Moves the engine's finalized slot up to `slot` when its hash is recorded and canonical:
// durable first (memory unchanged when the write fails), then the tower root sync. Refusals
// are logged.
runtime::Task<void> set_finalized_slot(VornicBft& engine, std::uint64_t slot);

// Records the hash under the slot in the manager's finalized hashes (replacing).
void cm_record_finalized_hash(consensus::ConsensusManager& manager, std::uint64_t slot, const std::string& hash);

// Walks from the last block of `blocks` back along previous_hash: true on reaching (slot,
// hash); false at height 0, an empty or zero parent, a parent not in the list, or after as
// many steps as the list has blocks.
bool checkpoint_on_local_parent_path(const std::deque<blockchain::Block>& blocks, std::uint64_t slot,
                                     const std::string& hash);

// STAND-IN for the chain helper canonical_hash_set: the hashes of the full-body blocks the
// in-memory walk from the last block passes down to the first block at or below `bound`.
std::unordered_set<std::string> canonical_hash_set(const std::deque<blockchain::Block>& blocks, std::uint64_t bound);

// Publishes (slot, hash); "snapshot-restore" is forced mode (points may move down). Errors in
// the order checked: "checkpoint slot must be greater than 0", "checkpoint hash is empty",
// "checkpoint hash is not a 32-byte hex digest: {}", "checkpoint slot/hash is not backed by
// {} (slot={}, hash={})", "checkpoint slot/hash is not on the local canonical parent-linked
// path (slot={}, hash={})", "local chain has a different non-stub block at checkpoint slot {}
// (local={}, requested={})", "BFT refused to publish checkpoint slot={} hash={} until
// canonical materialization is visible", "failed to persist finalized checkpoint: {}",
// "failed to update finalized checkpoint cache: {}", "ConsensusManager lock timeout while
// publishing checkpoint slot {}".
runtime::Task<Result<RecoveryCheckpoint>> publish_finalized_checkpoint(std::string hash,
                                                                       std::shared_ptr<blockchain::ChainLock> chain,
                                                                       std::shared_ptr<storage::Database> db,
                                                                       std::string source, std::uint64_t slot,
                                                                       bool metadata_only);

}  // namespace velta::vornic
