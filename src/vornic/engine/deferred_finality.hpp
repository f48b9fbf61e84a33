#pragma once
// The task that publishes parked finalized slots once their blocks are on the local canonical
// chain, lowest first, through the full advance; and that cleans entries finality has passed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr auto DEFERRED_FINALITY_PERIOD = std::chrono::milliseconds(500);
inline constexpr std::size_t DEFERRED_FINALITY_MAX_CANDIDATES = 64;

// One pass over the parked slots above the finalized slot (at most 64, lowest first); the
// number published. The caller holds the engine handle's read lock.
runtime::Task<std::size_t> drain_deferred_finalized(VornicBft& engine);

// Copies the engine's finalized slot into the chain state's finalized marker when its block is
// canonical; the mirrored slot. STAND-IN: mirrors nothing yet.
runtime::Task<std::optional<std::uint64_t>> finality_marker_mirror(EngineHandle engine,
                                                                   std::shared_ptr<blockchain::ChainLock> chain);

// Every 500 ms (first tick at once): a drain under the engine handle's read lock, then the
// finality-marker mirror. Runs until cancelled.
runtime::Task<void> deferred_finality_mirror(EngineHandle engine, std::shared_ptr<blockchain::ChainLock> chain);

}  // namespace velta::vornic
