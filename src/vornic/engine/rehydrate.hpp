#pragma once
// Start-up restore of the engine's vote pool and finalized cursor and of the fork-choice
// tree's seed from the main database. Runs once, as its own task, holding the engine's read
// lock throughout; the tower's own load is decode_tower_snapshot.
#include <cstddef>
#include <vector>

#include "consensus/fork_choice.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::storage {
class Database;
}

namespace velta::vornic {

inline constexpr std::size_t RECENT_BLOCK_SEED_LIMIT = 2000;

// Up to `limit` decodable blocks from the end of `blocks`, oldest first, as (hash,
// previous_hash, slot). Unreadable or undecodable records are skipped; no family, no entries.
std::vector<consensus::ChainLink> load_recent_blocks_for_fork_tree(const storage::Database& db, std::size_t limit);

runtime::Task<void> rehydrate_bft_state(EngineHandle engine);

}  // namespace velta::vornic
