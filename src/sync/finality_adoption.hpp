#pragma once
// Moves the local BFT finalized slot forward from a peer's /api/chain_info report, onto a block
// already in the local chain at or below its tip that the peer proves it holds; the engine's
// advance makes the final decision.
#include <memory>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "sync/repair_sources.hpp"

namespace velta::sync {

inline constexpr std::uint64_t kAdoptionWalkLimit = 100'000;

// True when the local finalized slot was advanced. `context` names the caller in log lines.
runtime::Task<bool> finality_adoption(std::string peer, std::string context,
                                      std::shared_ptr<blockchain::ChainLock> chain, SyncRepairSources sources);
runtime::Task<bool> finality_adoption(std::string peer, std::string context,
                                      std::shared_ptr<blockchain::ChainLock> chain);

}  // namespace velta::sync
