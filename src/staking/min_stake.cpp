#include "staking/min_stake.hpp"

#include <mutex>

#include "util/env.hpp"

namespace velta::staking {
namespace {

std::mutex& provider_mutex() {
  static std::mutex m;
  return m;
}

MinStakeThresholdProvider& provider() {
  static MinStakeThresholdProvider p;
  return p;
}

}  // namespace

void set_min_stake_threshold_provider(MinStakeThresholdProvider p) {
  std::lock_guard<std::mutex> lock(provider_mutex());
  provider() = std::move(p);
}

std::uint64_t compute_min_validator_stake() {
  if (auto env = util::env_unsigned<std::uint64_t>("MIN_VALIDATOR_STAKE", 0); env != 0) return env;
  std::optional<std::uint64_t> configured;
  {
    std::lock_guard<std::mutex> lock(provider_mutex());
    if (provider()) configured = provider()();
  }
  if (configured && *configured != 0) return *configured;
  return kDefaultMinValidatorStake;
}

std::uint64_t min_validator_stake() {
  static const std::uint64_t fixed = compute_min_validator_stake();
  return fixed;
}

std::uint64_t effective_stake(std::uint64_t stake) { return stake >= min_validator_stake() ? stake : 0; }

bool stake_is_consensus_eligible(std::uint64_t stake) { return stake != 0 && stake >= min_validator_stake(); }

}  // namespace velta::staking
