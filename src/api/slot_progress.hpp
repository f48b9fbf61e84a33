#pragma once
// The ten-member `slot_progress` object the health report and the node status embed: how the
// runtime slot, the newest block's slot and the block height relate. Differences saturate.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace velta::api {

nlohmann::json build_slot_progress(std::uint64_t current_slot, std::uint64_t block_height,
                                   std::uint64_t last_block_slot, std::uint64_t finalized_slot);

}  // namespace velta::api
