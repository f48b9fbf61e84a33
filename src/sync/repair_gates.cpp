#include "sync/repair_gates.hpp"

#include <limits>
#include <set>

#include "node/config.hpp"
#include "sync/history_source.hpp"
#include "sync/peer_probes.hpp"
#include "sync/quic_sync.hpp"
#include "sync/sync_lease.hpp"
#include "util/env.hpp"
#include "util/env_exact_switch.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

std::uint64_t gate_setting(const char* name, std::uint64_t fallback) {
  auto text = util::env_text(name);
  if (!text) return fallback;
  return util::parse_unsigned_u64(*text).value_or(fallback);
}

bool meets_minimum_stake(std::uint64_t stake, const SyncRepairSources& sources) {
  const std::uint64_t minimum = sources.min_validator_stake ? sources.min_validator_stake() : 0;
  return stake != 0 && stake >= minimum;
}

}  // namespace

std::uint64_t min_tip_witnesses() {
  return std::max(gate_setting("VELTA_NO_QUORUM_REPAIR_MIN_TIP_WITNESSES", kMinTipWitnessesDefault),
                  kMinTipWitnessesDefault);
}

std::uint64_t no_quorum_repair_wall_lag_slots() {
  return gate_setting("VELTA_NO_QUORUM_REPAIR_WALL_LAG_SLOTS", kNoQuorumWallLagDefaultSlots);
}

std::uint64_t finalized_repair_min_slot_advantage() {
  return gate_setting("VELTA_NO_QUORUM_FINALIZED_REPAIR_MIN_SLOT_ADVANTAGE", kFinalizedRepairMinSlotAdvantageDefault);
}

bool no_quorum_tip_repair_disabled() { return util::flag_one_true_exact("VELTA_DISABLE_NO_QUORUM_TIP_REPAIR"); }
bool corroborated_batch_repair_disabled() { return util::flag_one_true_exact("VELTA_DISABLE_CORROBORATED_BATCH_REPAIR"); }

runtime::Task<bool> no_quorum_repair_allowed(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                             std::vector<SyncPeerCandidate> candidates,
                                             std::optional<std::string> source_hint, std::uint64_t local_tip_slot,
                                             SyncRepairSources sources) {
  if (no_quorum_tip_repair_disabled()) co_return false;
  auto resolved = co_await resolve_history_source_validator(config, source, source_hint, std::nullopt, sources);
  if (!resolved) co_return false;
  const std::string identity = short_id(resolved->identity);
  auto tip = co_await probe_peer_json(source);
  if (!tip) co_return false;
  const std::uint64_t tip_slot = tip->first;
  auto latest = co_await probe_peer_latest_block_hash(source);
  if (!latest) co_return false;
  const std::string tip_hash = *latest;
  if (tip_slot <= local_tip_slot) {
    VLOG_WARN(kSyncLogTarget,
              "🛑 [NO-QUORUM REPAIR] Refusing fork repair from {} ({}): source tip slot {} is not ahead of local tip "
              "slot {}",
              source, identity, tip_slot, local_tip_slot);
    co_return false;
  }
  std::set<std::string> witnesses;
  if (tip_slot != 0 && !tip_hash.empty()) {
    for (const auto& candidate : candidates) {
      auto witness =
          co_await resolve_history_source_validator(config, candidate.http_addr, candidate.node_id, std::nullopt, sources);
      if (!witness || witness->stake == 0 || witnesses.contains(witness->identity)) continue;
      auto witness_tip = co_await probe_peer_json(candidate.http_addr);
      if (!witness_tip || witness_tip->first != tip_slot) continue;
      auto witness_hash = co_await probe_peer_latest_block_hash(candidate.http_addr);
      if (witness_hash && *witness_hash == tip_hash) witnesses.insert(witness->identity);
    }
  }
  const std::uint64_t count = witnesses.size();
  const std::uint64_t minimum = min_tip_witnesses();
  if (count >= minimum) {
    VLOG_WARN(kSyncLogTarget,
              "⚠️ [NO-QUORUM REPAIR] Allowing staked source {} ({}) to trigger fork repair: tip slot={} hash={} has "
              "{}/{} matching staked validator witness(es)",
              source, identity, tip_slot, short_id(tip_hash), count, minimum);
    co_return true;
  }
  const std::uint64_t wall_slot = (sources.wall_slot ? sources.wall_slot() : std::nullopt).value_or(local_tip_slot);
  const std::uint64_t wall_lag = wall_slot > local_tip_slot ? wall_slot - local_tip_slot : 0;
  const std::uint64_t threshold = no_quorum_repair_wall_lag_slots();
  if (meets_minimum_stake(resolved->stake, sources) && count >= 1 && wall_lag >= threshold) {
    VLOG_WARN(kSyncLogTarget,
              "⚠️ [NO-QUORUM REPAIR DEADLOCK] Allowing single-witness staked source {} ({}) to trigger fork repair: "
              "tip slot={} hash={} witnesses={}/{} local_tip={} wall_slot={} wall_lag={} threshold={}",
              source, identity, tip_slot, short_id(tip_hash), count, minimum, local_tip_slot, wall_slot, wall_lag,
              threshold);
    co_return true;
  }
  VLOG_WARN(kSyncLogTarget,
            "🛑 [NO-QUORUM REPAIR] Refusing fork repair from {} ({}): tip slot={} hash={} has only {}/{} matching staked "
            "validator witness(es), source_stake={}, local_wall_lag={} threshold={}",
            source, identity, tip_slot, short_id(tip_hash), count, minimum, resolved->stake, wall_lag, threshold);
  co_return false;
}

runtime::Task<bool> no_quorum_repair_allowed(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                             std::vector<SyncPeerCandidate> candidates,
                                             std::optional<std::string> source_hint, std::uint64_t local_tip_slot) {
  co_return co_await no_quorum_repair_allowed(std::move(config), std::move(source), std::move(candidates),
                                              std::move(source_hint), local_tip_slot, SyncRepairSources::process());
}

runtime::Task<bool> corroborated_repair_allowed(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                                std::vector<SyncPeerCandidate> candidates,
                                                std::vector<blockchain::Block> batch,
                                                std::optional<std::string> source_hint, std::uint64_t from_slot,
                                                SyncRepairSources sources) {
  if (corroborated_batch_repair_disabled()) co_return false;
  const blockchain::Block* target = nullptr;
  for (const auto& block : batch) {
    if (block.slot > from_slot) {
      target = &block;
      break;
    }
  }
  if (!target) co_return false;
  const std::uint64_t slot = target->slot;
  const std::string hash = target->hash;
  std::set<std::string> witnesses;
  if (slot != 0 && !hash.empty()) {
    const std::uint64_t to = slot == std::numeric_limits<std::uint64_t>::max() ? slot : slot + 1;
    for (const auto& candidate : candidates) {
      auto witness =
          co_await resolve_history_source_validator(config, candidate.http_addr, candidate.node_id, std::nullopt, sources);
      if (!witness || witness->stake == 0 || witnesses.contains(witness->identity)) continue;
      auto blocks = co_await fetch_blocks_with_fallback(candidate.http_addr, slot, to);
      if (!blocks) {
        VLOG_DEBUG(kSyncLogTarget, "[CORROBORATED REPAIR] Could not verify slot={} hash={} from {}: {}", slot,
                   short_id(hash), candidate.http_addr, blocks.error());
        continue;
      }
      for (const auto& block : *blocks) {
        if (block.slot == slot && block_proves_hash(block, hash)) {
          witnesses.insert(witness->identity);
          break;
        }
      }
    }
  }
  const std::uint64_t count = witnesses.size();
  const std::uint64_t minimum = min_tip_witnesses();
  if (count < minimum) {
    VLOG_DEBUG(kSyncLogTarget, "[CORROBORATED REPAIR] Refusing repair batch from {}: slot={} hash={} has only {}/{} staked "
               "validator witness(es)",
               source, slot, short_id(hash), count, minimum);
    co_return false;
  }
  auto carrier = co_await resolve_history_source_validator(config, source, source_hint, std::nullopt, sources);
  const std::string label =
      carrier ? short_id(carrier->identity) + " stake=" + std::to_string(carrier->stake) : "unresolved/zero-stake carrier";
  VLOG_WARN(kSyncLogTarget,
            "⚠️ [CORROBORATED REPAIR] Allowing {} ({}) to carry canonical repair batch: slot={} hash={} has {}/{} staked "
            "validator witness(es)",
            source, label, slot, short_id(hash), count, minimum);
  co_return true;
}

runtime::Task<bool> corroborated_repair_allowed(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                                std::vector<SyncPeerCandidate> candidates,
                                                std::vector<blockchain::Block> batch,
                                                std::optional<std::string> source_hint, std::uint64_t from_slot) {
  co_return co_await corroborated_repair_allowed(std::move(config), std::move(source), std::move(candidates),
                                                 std::move(batch), std::move(source_hint), from_slot,
                                                 SyncRepairSources::process());
}

}  // namespace velta::sync
