#pragma once
// The per-slot vote decision of the BFT engine: given the slot and the block proposed for it
// (if one arrived), decides whether this node votes and, when it does, records and sends the
// vote. The caller holds the engine read lock for the whole call.
#include <cstdint>
#include <optional>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

// STAND-IN: returns at once without voting; vote casting replaces it.
runtime::Task<void> auto_vote(VornicBft& engine, std::uint64_t slot, std::optional<blockchain::Block> proposal);

}  // namespace velta::vornic
