#pragma once
// Stake the embedded genesis manifest gives a validator.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velta::genesis {

// The stake of the validator with this base58 key in the manifest's validator list, or
// nothing when it is not listed.
std::optional<std::uint64_t> genesis_validator_stake(std::string_view validator_b58);

}  // namespace velta::genesis
