#include "blockchain/temporal_anchor_rules.hpp"

#include <limits>
#include <string>

#include "util/env.hpp"

namespace velta::blockchain {

std::uint64_t min_vdf_iterations() {
  auto v = util::env_unsigned<std::uint64_t>("VELTA_VDF_MIN_ITERATIONS", 0, util::Trim::yes);
  return v == 0 ? kDefaultMinVdfIterations : v;
}

std::uint64_t temporal_anchor_activation_slot() {
  return util::env_unsigned<std::uint64_t>("VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", 0, util::Trim::yes);
}

bool temporal_anchor_required(std::uint64_t slot) {
  std::uint64_t activation = temporal_anchor_activation_slot();
  return activation != 0 && slot >= activation;
}

std::uint64_t vdf_iteration_ceiling(std::uint64_t min_iterations) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (min_iterations > kMax / kVdfIterationCeilingFactor) return kMax;
  return min_iterations * kVdfIterationCeilingFactor;
}

Status verify_temporal_anchor(const TemporalAnchor& anchor, const TemporalAnchor& parent,
                              std::uint64_t min_iterations) {
  const std::string slot = std::to_string(anchor.slot);
  if (temporal_anchor_hash(anchor) != anchor.hash) {
    return Err("temporal anchor self-hash mismatch (tampered or malformed)");
  }
  if (anchor.previous_hash != parent.hash) {
    return Err("temporal anchor chain break at slot " + slot + " (previous_hash != parent.hash)");
  }
  if (anchor.vdf_iterations < min_iterations) {
    return Err("temporal anchor under-worked at slot " + slot + ": " + std::to_string(anchor.vdf_iterations) +
               " iterations < required " + std::to_string(min_iterations));
  }
  std::uint64_t ceiling = vdf_iteration_ceiling(min_iterations);
  if (anchor.vdf_iterations > ceiling) {
    return Err("temporal anchor over-worked at slot " + slot + ": " + std::to_string(anchor.vdf_iterations) +
               " iterations > ceiling " + std::to_string(ceiling));
  }
  if (vdf_compute(parent.vdf_output, anchor.vdf_iterations) != anchor.vdf_output) {
    return Err("temporal anchor VDF output invalid at slot " + slot + " (claimed work not actually performed)");
  }
  return {};
}

Status check_block_temporal_anchor(const Block& block, const TemporalAnchor* parent_anchor) {
  if (!temporal_anchor_required(block.slot)) return {};
  const std::string index = std::to_string(block.index);
  if (!block.temporal_anchor) {
    return Err("block " + index + " is missing a required temporal anchor (real-PoH enforcement active at slot " +
               std::to_string(block.slot) + ")");
  }
  const TemporalAnchor& anchor = *block.temporal_anchor;
  if (anchor.slot != block.slot) {
    return Err("block " + index + " temporal anchor slot " + std::to_string(anchor.slot) +
               " does not match block slot " + std::to_string(block.slot));
  }
  std::uint64_t min_iterations = min_vdf_iterations();
  if (parent_anchor != nullptr) {
    auto st = verify_temporal_anchor(anchor, *parent_anchor, min_iterations);
    if (!st) return Err("block " + index + " temporal anchor invalid: " + st.error());
    return {};
  }
  if (temporal_anchor_hash(anchor) != anchor.hash) {
    return Err("block " + index + " temporal anchor self-hash mismatch at activation boundary");
  }
  if (anchor.vdf_iterations < min_iterations) {
    return Err("block " + index + " temporal anchor under-worked at activation boundary (" +
               std::to_string(anchor.vdf_iterations) + " < " + std::to_string(min_iterations) + ")");
  }
  return {};
}

}  // namespace velta::blockchain
