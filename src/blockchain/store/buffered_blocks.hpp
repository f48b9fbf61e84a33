#pragma once
// The run over buffered successors: blocks parked in `buffered_blocks` whose parent has become
// part of the chain are applied, inserted and committed generation by generation (one write
// batch per level), at most 100 per run; a run that reaches the limit hands the rest to a
// retry. At most one run is active in the process: BUFFERED_RUN_ACTIVE is claimed by an atomic
// exchange and cleared when the claiming task's run ends, however it ends.
#include <atomic>
#include <memory>
#include <string>

#include "blockchain/store/block_store.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline std::atomic<bool> BUFFERED_RUN_ACTIVE{false};
inline std::atomic<bool>& BUFFERED_TASK_ACTIVE = BUFFERED_RUN_ACTIVE;

inline constexpr int kBufferedBlocksPerRun = 100;

// One run from `prev_hash`, breadth first. It holds no claim on BUFFERED_RUN_ACTIVE; a retry it
// requests starts only while no other run holds the flag.
runtime::Task<Status> process_buffered_blocks(std::shared_ptr<const BlockStoreServices> services,
                                              std::string prev_hash);

// Starts the run task for a caller that has just claimed BUFFERED_RUN_ACTIVE; the task
// clears the flag when its run ends (or, when the group refuses the task, at once).
void spawn_buffered_run(std::shared_ptr<const BlockStoreServices> services, std::string prev_hash);

// Claims BUFFERED_RUN_ACTIVE and starts a task that waits the services' retry delay (5 s),
// runs from `prev_hash` and clears the flag; nothing when another run holds the flag.
void retry_process_buffered(std::shared_ptr<const BlockStoreServices> services, std::string prev_hash);

}  // namespace velta::blockchain
