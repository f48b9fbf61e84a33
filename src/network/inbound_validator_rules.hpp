#pragma once
// Rules the inbound message handlers apply to validators: the static-only validator policy,
// the stake the configuration lists for a validator, and the check of a pair of votes offered
// as double-vote evidence.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vornic/vote_utils.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::network {

// The stake the configuration gives `id`: the `validator_discovery` list first, then
// `bootstrap_validators`; nothing when neither lists it.
std::optional<std::uint64_t> configured_validator_stake(const node::NodeConfig& config, std::string_view id);
std::optional<std::uint64_t> configured_validator_stake(std::string_view id);

// True for a genesis validator; else true unless `validator_discovery` exists with
// `allow_dynamic_validators` false, in which case only validators listed there or in
// `bootstrap_validators` are allowed.
bool validator_allowed_by_policy(const node::NodeConfig& config, std::string_view id, bool genesis_validator);
// Over the cached configuration and the genesis validators.
bool validator_allowed_by_policy(std::string_view id);

// Both votes by the same validator at the same slot for different blocks, and both signatures
// verify.
bool verify_vote_pair(const vornic::SignedVote& a, const vornic::SignedVote& b);

}  // namespace velta::network
