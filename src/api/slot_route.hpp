#pragma once
// The /slot document that catching-up peers poll: current slot, block height, newest block
// and the engine's finality clamped to what the node holds. Any method, any further segments.
#include <string>

#include "api/chain_sources.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

inline constexpr const char* kApiLogTarget = "velta_blockchain::api";

// The chain read lock is awaited at most `chain_timeout` (2 s in the node); a busy lock
// gives the cached height, LAST_BLOCK_SLOT, an empty hash and the warning "[/slot]
// Blockchain lock >500ms; returning estimated slot". The engine lock has no time-out.
runtime::Task<std::string> build_slot_document(const ChainSources& sources, runtime::Duration chain_timeout);

http::Handler slot_handler(ChainSources sources);

}  // namespace velta::api
