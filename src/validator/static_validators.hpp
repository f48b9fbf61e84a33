#pragma once
// The static validator list: with `validator_discovery.allow_dynamic_validators` false, only the
// genesis validators and the configured ones may be in the directory. Rebuilt from the
// configuration on every call. And the stake rule every record that enters the directory
// follows: a genesis validator carries its genesis stake, and a nonzero stake below the
// consensus minimum becomes 0 (non-voting).
#include <string_view>
#include <vector>

#include "validator/directory.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::validator {

// Absent when dynamic validators are allowed (or there is no `validator_discovery` section);
// else the genesis ids, the section's bootstrap ids and the top-level bootstrap ids that decode
// to 32 bytes (the others are logged and left out).
StaticValidatorSet static_validator_set(const node::NodeConfig& config);
// Over the cached configuration (the default one before loading).
StaticValidatorSet static_validator_set();

// Adds the key of one configured id to `set`, or logs why not.
void parse_static_validator_id(std::string_view id, std::set<ValidatorKey>& set);

// Keeps the records whose key is in the static set, in order; no set changes nothing.
void prune_static_validators(std::vector<ValidatorInfo>& validators, std::string_view context,
                             const StaticValidatorSet& static_set);
void prune_static_validators(std::vector<ValidatorInfo>& validators, std::string_view context);

void canonicalize_genesis_stake(ValidatorInfo& info, std::string_view context);

}  // namespace velta::validator
