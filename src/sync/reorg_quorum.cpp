#include "sync/reorg_quorum.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "node/config.hpp"
#include "node/config_cache.hpp"
#include "sync/checkpoint_evidence.hpp"
#include "sync/history_source.hpp"
#include "sync/peer_probes.hpp"
#include "util/log.hpp"
#include "validator/endpoints.hpp"

namespace velta::sync {
namespace {

constexpr auto kHistoricalChainLockWait = std::chrono::seconds(2);

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

runtime::Task<std::vector<blockchain::Block>> lineage_of(std::shared_ptr<blockchain::ChainLock> chain) {
  auto guard = co_await chain->read();
  co_return blockchain::chain_lineage_copy(*guard);
}

// The node's own checkpoint: the engine's finalized point, else the chain's, else its tip.
runtime::Task<std::optional<SourceObservation>> own_observation(std::string own_id, std::uint64_t own_stake,
                                                                std::shared_ptr<blockchain::ChainLock> chain,
                                                                SyncRepairSources sources) {
  SourceObservation own;
  own.identity = own_id;
  own.stake = own_stake;
  if (sources.engine_present && sources.engine_present() && sources.engine_finalized) {
    auto finalized = co_await sources.engine_finalized();
    if (finalized && finalized->slot != 0 && !finalized->hash.empty()) {
      own.slot = finalized->slot;
      own.hash = finalized->hash;
      own.finalized = true;
      co_return own;
    }
  }
  auto guard = co_await chain->read();
  if (guard->finalized_slot != 0) {
    auto it = guard->finalized_hashes.find(guard->finalized_slot);
    if (it != guard->finalized_hashes.end() && !it->second.empty()) {
      own.slot = guard->finalized_slot;
      own.hash = it->second;
      own.finalized = true;
      co_return own;
    }
  }
  if (guard->chain.empty()) co_return std::nullopt;
  const auto& tip = guard->chain.back();
  if (tip.slot == 0 || tip.hash.empty() || tip.is_snapshot_stub) co_return std::nullopt;
  own.slot = tip.slot;
  own.hash = tip.hash;
  co_return own;
}

}  // namespace

StakeMap consensus_stake_map(const node::NodeConfig& config) {
  StakeMap out = validator::validator_stake_map(config);
  std::erase_if(out, [](const auto& entry) { return entry.second == 0; });
  return out;
}

std::optional<QuorumCheckpoint> best_stake_checkpoint(const std::map<SlotHash, std::uint64_t>& stakes,
                                                      std::uint64_t threshold, std::uint64_t total) {
  const std::pair<const SlotHash, std::uint64_t>* best = nullptr;
  for (const auto& entry : stakes) {
    if (entry.second < threshold) continue;
    if (!best || entry.first.slot > best->first.slot ||
        (entry.first.slot == best->first.slot && entry.second >= best->second)) {
      best = &entry;
    }
  }
  if (!best) return std::nullopt;
  return QuorumCheckpoint{best->first.hash, best->first.slot, best->second, total, false};
}

runtime::Task<std::optional<QuorumCheckpoint>> prove_reorg_quorum(std::vector<SyncPeerCandidate> candidates,
                                                                  ReorgQuorumInputs inputs, bool for_local_rollback) {
  const StakeMap stake_map = inputs.stake_map ? *inputs.stake_map : consensus_stake_map(*inputs.config);
  std::uint64_t total = 0;
  for (const auto& [identity, stake] : stake_map) total = add_saturating(total, stake);
  const std::uint64_t threshold = two_thirds_threshold(total);
  if (total == 0) {
    VLOG_WARN(kSyncLogTarget, "🛑 [REORG QUORUM] No consensus stake is available; refusing automatic destructive repair");
    co_return std::nullopt;
  }
  const SyncRepairSources& sources = inputs.sources;
  auto chain = inputs.chain;

  // The node's own observation, then every candidate's, probed together.
  const std::string own_id = sources.own_node_id ? sources.own_node_id() : std::string{};
  std::uint64_t own_stake = 0;
  if (auto it = stake_map.find(own_id); it != stake_map.end()) {
    own_stake = it->second;
  } else if (sources.stake_of_validator) {
    own_stake = sources.stake_of_validator(own_id);
  }
  ObservationMap observations;
  if (own_stake != 0) {
    auto own = co_await own_observation(own_id, own_stake, chain, sources);
    if (own) observations[own_id] = std::move(*own);
  }
  const std::set<std::string> extra = extra_peer_addresses();
  std::vector<HistoryProbe> probes;
  probes.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    probes.push_back({candidate.http_addr, candidate.node_id, extra.contains(candidate.http_addr)});
  }
  auto observed = co_await probe_history_sources(std::move(probes), own_id, inputs.config, stake_map, sources);
  for (auto& observation : observed) {
    if (observation) observations[observation->identity] = std::move(*observation);
  }
  auto shared_observations = std::make_shared<const ObservationMap>(observations);

  // 1. The exact finalized checkpoint.
  std::map<SlotHash, std::uint64_t> finalized;
  for (const auto& [identity, observation] : observations) {
    if (!observation.finalized) continue;
    auto& stake = finalized[SlotHash{observation.slot, observation.hash}];
    stake = add_saturating(stake, observation.stake);
  }
  if (auto best = best_stake_checkpoint(finalized, threshold, total)) {
    const auto ignoring = [&] {
      VLOG_WARN(kSyncLogTarget,
                "⚠️ [REORG QUORUM] Ignoring exact checkpoint slot={} hash={} because no validator serves it on a "
                "canonical parent-linked path",
                best->slot, short_id(best->hash));
    };
    if (!co_await checkpoint_on_canonical_path(chain, shared_observations, *best)) {
      ignoring();
    } else {
      auto blocks = co_await lineage_of(chain);
      const bool on_local = chain_reaches_checkpoint(blocks, *best);
      if (on_local || !for_local_rollback) {
        VLOG_INFO(kSyncLogTarget, "✅ [REORG QUORUM] Exact finalized checkpoint slot={} hash={} has stake {}/{} (threshold={})",
                  best->slot, short_id(best->hash), best->stake, total, threshold);
        co_return best;
      }
      VLOG_WARN(kSyncLogTarget,
                "⚠️ [REORG QUORUM] Exact quorum checkpoint {}:{} is on the replacement fork; proving a shared historical "
                "ancestor before local rollback",
                best->slot, short_id(best->hash));
      ignoring();
    }
  }

  // 2. The signed vote pool: the evidence of the highest keys is read under the engine's lock,
  // which is released before any serving check.
  std::vector<SlotHash> keys;
  for (const auto& [key, stake] : finalized) keys.push_back(key);
  std::stable_sort(keys.begin(), keys.end(), [](const SlotHash& a, const SlotHash& b) { return a.slot > b.slot; });
  if (keys.size() > kVotePoolKeysExamined) keys.resize(kVotePoolKeysExamined);
  if (!keys.empty() && sources.engine_present && sources.engine_present() && sources.vote_pool_evidence) {
    auto evidence = co_await sources.vote_pool_evidence(keys);
    for (std::size_t i = 0; evidence && i < keys.size() && i < evidence->size(); ++i) {
      const auto& key = keys[i];
      const std::uint64_t signed_stake = (*evidence)[i].signed_stake;
      const std::uint64_t vote_total = (*evidence)[i].vote_total;
      const std::uint64_t vote_threshold = two_thirds_threshold(std::max(vote_total, total));
      if (vote_total == 0 || signed_stake < vote_threshold) {
        VLOG_DEBUG(kSyncLogTarget, "[REORG QUORUM] Vote-pool evidence for candidate slot={} hash={}: {}/{} < threshold {}",
                   key.slot, short_id(key.hash), signed_stake, vote_total, vote_threshold);
        continue;
      }
      QuorumCheckpoint candidate{key.hash, key.slot, signed_stake, vote_total, false};
      if (!co_await checkpoint_on_canonical_path(chain, shared_observations, candidate)) {
        VLOG_WARN(kSyncLogTarget,
                  "⚠️ [REORG QUORUM] Signed vote-pool checkpoint slot={} hash={} is not served on any validator's "
                  "canonical path; retaining it as safety evidence but searching for a recoverable historical quorum "
                  "checkpoint",
                  key.slot, short_id(key.hash));
        continue;
      }
      bool on_local = true;
      if (for_local_rollback) {
        auto blocks = co_await lineage_of(chain);
        on_local = chain_reaches_checkpoint(blocks, candidate);
      }
      if (!on_local) {
        VLOG_WARN(kSyncLogTarget,
                  "⚠️ [REORG QUORUM] Vote-pool checkpoint {}:{} is on the replacement fork; proving a shared "
                  "historical ancestor before local rollback",
                  key.slot, short_id(key.hash));
        continue;
      }
      VLOG_INFO(kSyncLogTarget,
                "✅ [REORG QUORUM] Vote-pool quorum PROOF for checkpoint slot={} hash={}: signed YES stake {}/{} >= "
                "threshold {} (direct HTTP observation was insufficient — proof derived from flooded signed votes)",
                key.slot, short_id(key.hash), signed_stake, vote_total, vote_threshold);
      co_return candidate;
    }
  }
  VLOG_WARN(kSyncLogTarget,
            "⚠️ [REORG QUORUM] No exact finalized checkpoint reached stake threshold {}/{}; checking stake-backed "
            "historical ancestors",
            threshold, total);

  // 3. A stake-backed historical ancestor.
  std::vector<std::uint64_t> slots;
  std::optional<std::uint64_t> lowest;
  for (const auto& [identity, observation] : observations) {
    if (observation.stake == 0) continue;
    slots.push_back(observation.slot);
    lowest = std::min(lowest.value_or(observation.slot), observation.slot);
  }
  const std::uint64_t min_advertised = lowest.value_or(0);
  auto local_slots = std::make_shared<LocalSlotMap>();
  if (auto guard = co_await chain->try_read_for(kHistoricalChainLockWait)) {
    std::size_t kept = 0;
    for (auto it = (*guard)->chain.rbegin(); it != (*guard)->chain.rend() && kept < kHistoricalLocalBlocks; ++it) {
      if (it->slot > min_advertised || it->is_snapshot_stub) continue;
      (*local_slots)[it->slot] = it->hash;
      slots.push_back(it->slot);
      ++kept;
    }
  }
  std::sort(slots.begin(), slots.end(), std::greater<>());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  if (slots.size() > kHistoricalCandidateSlots) slots.resize(kHistoricalCandidateSlots);
  std::shared_ptr<const LocalSlotMap> shared_local = local_slots;
  bool diagnostic_logged = false;
  for (const std::uint64_t slot : slots) {
    std::vector<SourceObservation> holders;
    std::uint64_t potential = 0;
    for (const auto& [identity, observation] : observations) {
      if (observation.stake == 0 || observation.slot < slot) continue;
      potential = add_saturating(potential, observation.stake);
      holders.push_back(observation);
    }
    if (potential < threshold) continue;
    auto answers = co_await query_historical_checkpoints(std::move(holders), slot, shared_local);
    std::map<SlotHash, std::uint64_t> at_slot;
    for (auto& answer : answers) {
      if (!answer) continue;
      auto& stake = at_slot[answer->first];
      stake = add_saturating(stake, answer->second);
    }
    if (!diagnostic_logged && slot < min_advertised) {
      std::string hash_stake;
      for (const auto& [key, stake] : at_slot) {
        hash_stake += fmt::format("{}{}:{}={}", hash_stake.empty() ? "" : ",", key.slot, key.hash, stake);
      }
      VLOG_DEBUG(kSyncLogTarget,
                 "[REORG QUORUM DIAG] first shared candidate slot={} min_advertised={} observations={} "
                 "potential_stake={} hash_stake=[{}]",
                 slot, min_advertised, observations.size(), potential, hash_stake);
      diagnostic_logged = true;
    }
    auto best = best_stake_checkpoint(at_slot, threshold, total);
    if (!best) continue;
    best->historical = true;
    VLOG_INFO(kSyncLogTarget, "🏛️ [REORG QUORUM] Historical finalized checkpoint slot={} hash={} has stake {}/{} (threshold={})",
              best->slot, short_id(best->hash), best->stake, total, threshold);
    if (co_await checkpoint_on_canonical_path(chain, shared_observations, *best)) co_return best;
    VLOG_WARN(kSyncLogTarget, "⚠️ [REORG QUORUM] Historical checkpoint slot={} hash={} has no canonical history carrier",
              best->slot, short_id(best->hash));
    break;
  }
  VLOG_WARN(kSyncLogTarget,
            "🛑 [REORG QUORUM] No historical finalized checkpoint reached stake threshold {}/{}; refusing automatic "
            "destructive repair",
            threshold, total);
  co_return std::nullopt;
}

runtime::Task<std::optional<QuorumCheckpoint>> prove_reorg_quorum(std::vector<SyncPeerCandidate> candidates,
                                                                  bool for_local_rollback) {
  ReorgQuorumInputs inputs;
  inputs.config = process_node_config();
  inputs.chain = blockchain::global_blockchain_state();
  inputs.sources = SyncRepairSources::process();
  if (!inputs.chain) co_return std::nullopt;
  co_return co_await prove_reorg_quorum(std::move(candidates), std::move(inputs), for_local_rollback);
}

}  // namespace velta::sync
