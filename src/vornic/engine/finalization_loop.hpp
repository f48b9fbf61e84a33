#pragma once
// The engine's heartbeat for votes and finality: every 200 ms a vote sweep over the proposals
// above the finalized slot, then one finalization attempt, under the engine read lock.
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

// Runs for the life of the process.
runtime::Task<void> bft_finalization_loop(EngineHandle engine);

}  // namespace velta::vornic
