#pragma once
// The configured minimum validator stake, handed to the staking rules.

#include <cstdint>
#include <optional>

namespace velta::startup {

// validator_discovery.min_stake_threshold of the loaded configuration (CONFIG_CACHE), else of
// the loader defaults; nothing when that section is absent.
std::optional<std::uint64_t> configured_min_stake_threshold();

// Makes configured_min_stake_threshold the source staking::min_validator_stake() consults.
// Call before the minimum is first used.
void install_min_stake_threshold_provider();

}  // namespace velta::startup
