#pragma once
// The smart finalizer: follows the BFT finalized slot one slot after another and makes sure
// each finalized block body lies in PROPOSED_BLOCKS under its slot (from the proposals, or
// rebuilt from the shreds that arrived), counting what it has to skip by cause, and repairs
// the chain's finalized-slot marker when it lags BFT finality and the BFT block is on the
// local canonical path. It writes nothing to the database itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shred/shred.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::storage {
class Database;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::startup {

inline constexpr auto kFinalizerPassSleep = std::chrono::milliseconds(200);
inline constexpr auto kFinalizerMarkerCheckEvery = std::chrono::seconds(2);
inline constexpr auto kFinalizerStatusEvery = std::chrono::seconds(30);
inline constexpr auto kFinalizerSkipWarnEvery = std::chrono::seconds(15);
inline constexpr auto kFinalizerShredWait = std::chrono::seconds(3);
inline constexpr auto kFinalizerShredRetry = std::chrono::milliseconds(300);
inline constexpr auto kFinalizerBackoff = std::chrono::seconds(1);
inline constexpr auto kFinalizerChainWriteTimeout = std::chrono::seconds(2);
inline constexpr std::uint32_t kFinalizerBatchSlots = 10;
inline constexpr std::size_t kFinalizerMinShreds = 64;
inline constexpr std::uint32_t kFinalizerSkipWarnAt = 51;
inline constexpr std::uint32_t kFinalizerGapSkipAfter = 101;
inline constexpr std::uint64_t kFinalizerGapSkipMinGap = 51;

// The shred receiver's pending shred sets, by block hash.
using PendingShredSets = runtime::RwLock<std::map<Hash32, std::vector<shred::Shred>>>;

struct SmartFinalizerDeps {
  vornic::EngineHandle engine;
  std::shared_ptr<blockchain::ChainLock> chain;
  std::shared_ptr<const storage::Database> database;  // the canonical walk's store; may be null
  std::shared_ptr<PendingShredSets> shred_sets;        // null: none
  storage::ProposedBlocks* proposed = nullptr;         // null: PROPOSED_BLOCKS()
  // Rebuilds a block from a shred set; empty: not available yet.
  std::function<Result<blockchain::Block>(const std::vector<shred::Shred>&)> decode_block_from_shreds;
};

// Never returns; nothing but the end of its task group stops it.
runtime::Task<void> smart_finalizer(SmartFinalizerDeps deps);

void spawn_smart_finalizer(runtime::TaskGroup& tasks, SmartFinalizerDeps deps);

}  // namespace velta::startup
