#include "network/inbound_validator_rules.hpp"

#include "node/config.hpp"
#include "node/config_cache.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::network {

std::optional<std::uint64_t> configured_validator_stake(const node::NodeConfig& config, std::string_view id) {
  if (config.validator_discovery) {
    for (const auto& v : config.validator_discovery->bootstrap_validators) {
      if (v.id == id) return v.stake;
    }
  }
  if (config.bootstrap_validators) {
    for (const auto& v : *config.bootstrap_validators) {
      if (v.pubkey == id) return v.stake;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> configured_validator_stake(std::string_view id) {
  return configured_validator_stake(node::config_or_default(), id);
}

bool validator_allowed_by_policy(const node::NodeConfig& config, std::string_view id, bool genesis_validator) {
  if (genesis_validator) return true;
  if (!config.validator_discovery || config.validator_discovery->allow_dynamic_validators) return true;
  return configured_validator_stake(config, id).has_value();
}

bool validator_allowed_by_policy(std::string_view id) {
  return validator_allowed_by_policy(node::config_or_default(), id, vornic::is_genesis_validator(id));
}

bool verify_vote_pair(const vornic::SignedVote& a, const vornic::SignedVote& b) {
  return a.validator == b.validator && a.slot == b.slot && a.block_hash != b.block_hash &&
         vornic::verify_signed_vote(a) && vornic::verify_signed_vote(b);
}

}  // namespace velta::network
