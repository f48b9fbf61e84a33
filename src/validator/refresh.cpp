#include "validator/refresh.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "crypto/ed25519.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "quellon/quellon_validator_manager.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "validator/cleanup.hpp"
#include "validator/discovery.hpp"
#include "validator/liveness.hpp"
#include "validator/self_heal.hpp"
#include "validator/log_target.hpp"
#include "validator/static_validators.hpp"

namespace velta::validator {

std::vector<ValidatorInfo> quellon_validator_infos(const quellon::ValidatorCache& cache) {
  std::vector<ValidatorInfo> out;
  for (const auto& entry : cache.validators) {
    const auto shown = key_prefix(entry.identity, 12);
    auto decoded = util::base58_decode(entry.identity);
    if (!decoded) {
      VLOG_WARN(kLogTarget, "[QUELLON] Failed to decode validator identity {}: {}", shown, decoded.error());
      continue;
    }
    if (decoded->size() != 32) {
      VLOG_WARN(kLogTarget, "[QUELLON] Validator identity {} has invalid length", shown);
      continue;
    }
    if (!crypto::ed25519_is_valid_point(*decoded)) {
      VLOG_WARN(kLogTarget, "[QUELLON] Unable to parse validator identity {}", shown);
      continue;
    }
    ValidatorKey key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    out.emplace_back(key, entry.stake, entry.is_online);
  }
  return out;
}

void merge_stake_derived(std::vector<ValidatorInfo>& candidates, const std::vector<ValidatorInfo>& derived) {
  std::set<ValidatorKey> discovered;
  for (const auto& v : candidates) discovered.insert(v.public_key);
  for (const auto& d : derived) {
    if (!discovered.contains(d.public_key)) {
      candidates.push_back(d);
      continue;
    }
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const ValidatorInfo& v) { return v.public_key == d.public_key; });
    if (d.stake > it->stake) it->stake = d.stake;
    if (d.is_online) it->is_online = true;
  }
}

std::vector<ValidatorInfo> merge_cached_set(std::vector<ValidatorInfo> candidates, const std::vector<ValidatorInfo>& cached,
                                            const StaticValidatorSet& static_set) {
  std::map<ValidatorKey, ValidatorInfo> merged;
  for (auto& v : candidates) merged.insert_or_assign(v.public_key, std::move(v));
  for (const auto& c : cached) {
    if (auto it = merged.find(c.public_key); it != merged.end()) {
      ValidatorInfo& v = it->second;
      if (!v.signing_key) v.signing_key = c.signing_key;
      if (!v.last_seen && c.last_seen) {
        v.last_seen = c.last_seen;
        if (c.is_online) v.is_online = true;
      }
    } else if (key_allowed(c.public_key, static_set)) {
      merged.emplace(c.public_key, c);
    } else {
      VLOG_WARN(kLogTarget, "[STATIC VALIDATORS] Dropping cached non-configured validator {} during refresh merge",
                key_prefix(util::base58_encode(c.public_key), 12));
    }
  }
  std::vector<ValidatorInfo> out;
  out.reserve(merged.size());
  for (auto& [key, v] : merged) out.push_back(std::move(v));
  return out;
}

void sort_and_dedupe(std::vector<ValidatorInfo>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ValidatorInfo& a, const ValidatorInfo& b) { return a.public_key < b.public_key; });
  auto last = std::unique(candidates.begin(), candidates.end(),
                          [](const ValidatorInfo& a, const ValidatorInfo& b) { return a.public_key == b.public_key; });
  candidates.erase(last, candidates.end());
}

runtime::Task<Status> refresh_validator_set(std::shared_ptr<ValidatorSetManager> manager,
                                            std::shared_ptr<network::GossipNetworkGDP> gossip, bool startup,
                                            RefreshIdentity identity) {
  VLOG_INFO(kLogTarget, "[VALIDATOR REFRESH] Starting validator set refresh process...");
  std::vector<ValidatorInfo> previous;
  {
    auto guard = co_await manager->cached_set->read();
    previous = guard->validators;
  }

  auto discovery = discover_validators(*manager, gossip, identity.node_id);
  std::vector<ValidatorInfo> candidates = co_await std::move(discovery);

  if (const auto quellon = manager->quellon_manager) {
    std::vector<ValidatorInfo> derived;
    {
      auto cache = co_await quellon->cache->read();
      derived = quellon_validator_infos(*cache);
    }
    if (!derived.empty()) {
      VLOG_INFO(kLogTarget, "[QUELLON] Merging {} stake-derived validators into snapshot", derived.size());
      merge_stake_derived(candidates, derived);
    } else {
      VLOG_DEBUG(kLogTarget, "[QUELLON] No cached validators available to merge");
    }
  }

  prune_static_validators(candidates, "validator refresh discovery");
  VLOG_INFO(kLogTarget, "[VALIDATOR REFRESH] Discovered {} network validators", candidates.size());

  const std::string my_key_text = util::base58_encode(identity.key.public_key);
  auto cleanup = cleanup_offline_validators(std::move(candidates), *manager, startup, my_key_text);
  candidates = co_await std::move(cleanup);

  const StaticValidatorSet static_set = static_validator_set();
  std::vector<ValidatorInfo> cached;
  {
    auto guard = co_await manager->cached_set->read();
    cached = guard->validators;
  }
  candidates = merge_cached_set(std::move(candidates), cached, static_set);
  prune_static_validators(candidates, "validator refresh cache merge", static_set);

  const bool validator_runtime = identity.validator_runtime ? identity.validator_runtime() : is_validator_runtime();
  auto healing = self_heal_stage(*manager, candidates, my_key_text, validator_runtime);
  co_await std::move(healing);
  auto promoting = auto_stake_stage(*manager, candidates, my_key_text, validator_runtime, identity.node_id, identity.send);
  co_await std::move(promoting);
  self_online_stage(candidates, my_key_text);
  network::PeerManager* peers = gossip ? gossip->peer_manager.get() : nullptr;
  auto marking = liveness_stage(*manager, peers, candidates, my_key_text);
  co_await std::move(marking);

  bool committed = false;
  auto commit =
      commit_refreshed_set(*manager, std::move(previous), std::move(candidates), startup, identity, &committed);
  auto result = co_await std::move(commit);
  if (!result || !committed) co_return result;
  const EpochStageHooks epoch_hooks = identity.epoch_hooks ? *identity.epoch_hooks : process_epoch_stage_hooks();
  auto freezing = epoch_stage(*manager, epoch_hooks);
  co_await std::move(freezing);
  co_return result;
}

runtime::Task<Status> refresh_validator_set(std::shared_ptr<ValidatorSetManager> manager,
                                            std::shared_ptr<network::GossipNetworkGDP> gossip, bool startup) {
  auto cycle = refresh_validator_set(std::move(manager), std::move(gossip), startup, process_refresh_identity());
  auto result = co_await std::move(cycle);
  co_return result;
}

}  // namespace velta::validator
