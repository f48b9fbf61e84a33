#pragma once
// The minimum validator stake: below it a stake counts as no stake at all. Fixed once per
// process, on first use, from the first source that applies:
//   1. MIN_VALIDATOR_STAKE: optional "+", then digits only (no blanks, no "-"), fits 64
//      bits, not 0;
//   2. the configured validator_discovery.min_stake_threshold, when present and not 0
//      (through the provider start-up installs);
//   3. 1,000,000,000.
#include <cstdint>
#include <functional>
#include <optional>

namespace velta::staking {

inline constexpr std::uint64_t kDefaultMinValidatorStake = 1'000'000'000;

// Answers the configured minimum stake threshold, or nullopt when the configuration has
// no validator_discovery section. Without a provider the built-in defaults apply (none).
using MinStakeThresholdProvider = std::function<std::optional<std::uint64_t>()>;
// Installs the provider; it must be set before the first use of min_validator_stake().
void set_min_stake_threshold_provider(MinStakeThresholdProvider provider);

// Evaluates the sources now, without fixing anything.
std::uint64_t compute_min_validator_stake();
// The process-wide minimum, fixed on the first call (thread-safe).
std::uint64_t min_validator_stake();

// The stake when it is at least the minimum, else 0.
std::uint64_t effective_stake(std::uint64_t stake);
// Stake not 0 and at least the minimum.
bool stake_is_consensus_eligible(std::uint64_t stake);

// For validator records with a `stake` member (ValidatorInfo).
template <class ValidatorRecord>
bool is_consensus_eligible(const ValidatorRecord& info) {
  return stake_is_consensus_eligible(info.stake);
}

}  // namespace velta::staking
