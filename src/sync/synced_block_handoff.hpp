#pragma once
// Detached work the sync appliers start and never await: handing an applied synced block to
// the vote engine as a proposal, and asking peers for the parent of a pending orphan.
#include <string>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::sync {

// Imports `block` into the engine under its read lock (waited for at most 2 s, else "[SYNC→BFT]
// BFT read lock timeout (2s) for synced block slot {}"). A refused import is logged at debug
// only: the block stays applied whatever the engine does with it.
runtime::Task<void> hand_off_synced_block(blockchain::Block block, vornic::EngineHandle engine);

// Asks the orphan pool to fetch `parent_hash`; the answer is dropped.
runtime::Task<void> request_parent_task(std::string parent_hash);

}  // namespace velta::sync
