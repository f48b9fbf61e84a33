#pragma once
// Settings and checks of temporal anchors: when blocks must carry one, the minimum work,
// and the tests block intake applies. Settings are read from the environment at each call.
#include <cstdint>

#include "blockchain/block.hpp"
#include "blockchain/temporal_anchor.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t kDefaultMinVdfIterations = 100000;
// Anchors from peers claiming more work than this many times the minimum are refused
// before any work is recomputed (production always uses exactly the minimum).
inline constexpr std::uint64_t kVdfIterationCeilingFactor = 16;

// VELTA_VDF_MIN_ITERATIONS, trimmed, "+"-prefixed digits allowed; unset, invalid or 0
// give 100000.
std::uint64_t min_vdf_iterations();
// VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT with the same grammar; unset or invalid give 0
// (no block requires an anchor).
std::uint64_t temporal_anchor_activation_slot();
bool temporal_anchor_required(std::uint64_t slot);

// Largest iteration count verify_temporal_anchor recomputes for the given minimum.
std::uint64_t vdf_iteration_ceiling(std::uint64_t min_iterations);

// Tests, in order: self-hash, chain link to the parent anchor, minimum work, the iteration
// ceiling, and finally the recomputed work. Stops at the first failure with its text.
Status verify_temporal_anchor(const TemporalAnchor& anchor, const TemporalAnchor& parent,
                              std::uint64_t min_iterations);

// The anchor rule of block intake. `parent_anchor` is the parent block's anchor, nullptr
// when the parent carries none. Blocks whose slot requires no anchor pass untested.
Status check_block_temporal_anchor(const Block& block, const TemporalAnchor* parent_anchor);

}  // namespace velta::blockchain
