#pragma once
// Whether a quorum-backed checkpoint (a block hash signed by two thirds of the stake) lies on
// the local canonical path: the walk back from the tip through the window and the stores.
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"

namespace velta::sync {

// True when `hash` is on the canonical path. The whole check (copying the window under the
// read lock, then walking the copy) has 5 s; when they run out it warns "[QUORUM RESTORE]
// Timed out checking local canonical checkpoint {slot}:{hash}; continuing to snapshot
// recovery" and answers false. Only the hash is compared; `slot` names the checkpoint.
runtime::Task<bool> local_chain_contains_checkpoint(std::shared_ptr<blockchain::ChainLock> chain,
                                                    std::shared_ptr<const storage::Database> database,
                                                    std::uint64_t slot, std::string hash);

}  // namespace velta::sync
