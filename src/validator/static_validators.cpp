#include "validator/static_validators.hpp"

#include <algorithm>

#include "node/config.hpp"
#include "node/config_cache.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::validator {

StaticValidatorSet static_validator_set(const node::NodeConfig& config) {
  const auto& section = config.validator_discovery;
  if (!section || section->allow_dynamic_validators) return std::nullopt;
  std::set<ValidatorKey> set;
  for (const auto& id : vornic::genesis_validator_ids()) parse_static_validator_id(id, set);
  for (const auto& known : section->bootstrap_validators) parse_static_validator_id(known.id, set);
  if (config.bootstrap_validators) {
    for (const auto& boot : *config.bootstrap_validators) parse_static_validator_id(boot.pubkey, set);
  }
  return set;
}

StaticValidatorSet static_validator_set() { return static_validator_set(node::config_or_default()); }

void parse_static_validator_id(std::string_view id, std::set<ValidatorKey>& set) {
  auto decoded = util::base58_decode(id);
  if (!decoded) {
    VLOG_WARN(kLogTarget, "[STATIC VALIDATORS] Ignoring non-base58 validator id {}", key_prefix(id, 12));
    return;
  }
  if (decoded->size() != 32) {
    VLOG_WARN(kLogTarget, "[STATIC VALIDATORS] Ignoring malformed validator id {} ({} bytes)", key_prefix(id, 12),
              decoded->size());
    return;
  }
  ValidatorKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  set.insert(key);
}

void prune_static_validators(std::vector<ValidatorInfo>& validators, std::string_view context,
                             const StaticValidatorSet& static_set) {
  if (!static_set) return;
  const auto before = validators.size();
  std::erase_if(validators, [&](const ValidatorInfo& v) { return !static_set->contains(v.public_key); });
  if (const auto dropped = before - validators.size(); dropped > 0) {
    VLOG_WARN(kLogTarget, "[STATIC VALIDATORS] Pruned {} non-configured validator(s) during {}", dropped, context);
  }
}

void prune_static_validators(std::vector<ValidatorInfo>& validators, std::string_view context) {
  prune_static_validators(validators, context, static_validator_set());
}

void canonicalize_genesis_stake(ValidatorInfo& info, std::string_view context) {
  const std::string text = util::base58_encode(info.public_key);
  if (auto canonical = vornic::genesis_stake(text); canonical && *canonical != info.stake) {
    VLOG_WARN(kLogTarget, "[{}] Canonicalized genesis validator {} stake {} -> {}", context, key_prefix(text, 12),
              info.stake, *canonical);
    info.stake = *canonical;
  }
  if (info.stake != 0 && info.stake < consensus_min_stake()) {
    VLOG_WARN(kLogTarget, "[{}] Treating {} as non-voting: stake {} below consensus minimum {}", context,
              key_prefix(text, 12), info.stake, consensus_min_stake());
    info.stake = 0;
  }
}

}  // namespace velta::validator
