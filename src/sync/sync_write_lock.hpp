#pragma once
// The chain write lock as the sync appliers take it: repeated try-locks with short pauses on
// the task's clock (10 ms, rising by 5 ms to 50 ms) until a time-out, so a waiting applier
// never queues behind readers as a blocking writer would.
#include <string_view>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::sync {

// The write guard, or "Blockchain write lock timeout in {site}" once `timeout` has passed
// (logged as "[SYNC LOCK] Blockchain write lock timeout in {site} after {timeout}").
runtime::Task<Result<blockchain::ChainWriteGuard>> acquire_sync_write_lock(blockchain::ChainLock& chain,
                                                                          std::string_view site,
                                                                          runtime::Duration timeout);

}  // namespace velta::sync
