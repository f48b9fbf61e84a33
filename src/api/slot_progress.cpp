#include "api/slot_progress.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velta::api {
namespace {
std::uint64_t progress_gap(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

nlohmann::json build_slot_progress(std::uint64_t current_slot, std::uint64_t block_height,
                                   std::uint64_t last_block_slot, std::uint64_t finalized_slot) {
  const std::uint64_t open = progress_gap(current_slot, last_block_slot);
  return nlohmann::json{
      {"block_height", block_height},
      {"current_slot", current_slot},
      {"effective_observed_slot", std::max(current_slot, last_block_slot)},
      {"finalized_slot", finalized_slot},
      {"last_block_slot", last_block_slot},
      {"materialized_tip_ahead_of_runtime", progress_gap(last_block_slot, current_slot)},
      {"open_slots_since_tip", open},
      {"runtime_slot_ahead_of_tip", open},
      {"skipped_slots_before_tip", progress_gap(last_block_slot, block_height)},
      {"slot_height_same_domain", false},
  };
}

}  // namespace velta::api
