#include "startup/stake_threshold.hpp"

#include "node/config_cache.hpp"
#include "node/config_loader.hpp"
#include "staking/min_stake.hpp"

namespace velta::startup {

std::optional<std::uint64_t> configured_min_stake_threshold() {
  auto threshold_of = [](const node::NodeConfig& config) -> std::optional<std::uint64_t> {
    if (!config.validator_discovery) return std::nullopt;
    return config.validator_discovery->min_stake_threshold;
  };
  if (const node::NodeConfig* loaded = node::CONFIG_CACHE.get()) return threshold_of(*loaded);
  return threshold_of(node::loader_default_config());
}

void install_min_stake_threshold_provider() {
  staking::set_min_stake_threshold_provider(configured_min_stake_threshold);
}

}  // namespace velta::startup
