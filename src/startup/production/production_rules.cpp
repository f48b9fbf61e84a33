#include "startup/production/production_rules.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "metrics/metrics.hpp"
#include "staking/min_stake.hpp"
#include "storage/account_commit_gate.hpp"
#include "sync/sync_status.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/recovery_mode.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::startup::production {

std::string_view skip_reason_name(ProductionSkipReason reason) {
  const auto i = static_cast<std::size_t>(reason);
  return i < kProductionSkipReasonNames.size() ? kProductionSkipReasonNames[i] : "unknown";
}

void set_skip_reason(ProductionSkipReason reason) {
  metrics::metric_cells().prod_skip_reason.store(static_cast<std::uint64_t>(reason));
}

ProductionSkipReason current_skip_reason() {
  return static_cast<ProductionSkipReason>(metrics::metric_cells().prod_skip_reason.load());
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) { return util::env_unsigned<std::uint64_t>(name, fallback); }

std::optional<std::uint64_t> env_u64_opt(const char* name) {
  auto text = util::env_text(name);
  if (!text) return std::nullopt;
  return util::parse_unsigned_u64(*text);
}

bool node_type_is_validator() {
  auto text = util::node_type();
  return text && *text == "validator";
}

bool consensus_eligible() { return !util::recovery_mode_active() && !storage::account_state_untrusted(); }

bool parent_attestation_required() { return util::env_flag_default_on("REQUIRE_PARENT_ATTESTATION"); }

bool checkpoint_quorum_confirmed(bool untrusted, std::uint64_t slot, std::string_view hash, std::uint64_t signed_stake,
                                 std::uint64_t total, bool canonical) {
  if (untrusted || slot == 0 || hash.empty() || total == 0) return false;
  return signed_stake >= two_thirds_threshold(total) && canonical;
}

bool sync_backlog_stalled(std::uint64_t stall_secs) {
  if (stall_secs == 0 || sync::blocks_behind() == 0) return false;
  const std::uint64_t now = util::unix_seconds();
  const std::uint64_t decreased = sync::blocks_behind_decreased_at_secs();
  if (decreased == 0) {
    // Never seen to decrease: start counting now.
    sync::mark_blocks_behind_decrease_seen(now);
    return false;
  }
  return now >= decreased && now - decreased >= stall_secs;
}

// ---- Observations ----

namespace {
struct ProductionObservationStores {
  std::shared_mutex tip_lock;
  std::optional<PeerTipObservation> tip;
  std::shared_mutex finality_lock;
  std::optional<PeerFinalityObservation> finality;
  std::shared_mutex shared_lock;
  std::map<std::pair<std::uint64_t, std::string>, SharedTipObservation> shared;
};

ProductionObservationStores& production_observation_stores() {
  static ProductionObservationStores stores;
  return stores;
}
}  // namespace

std::optional<PeerTipObservation> peer_tip_observation() {
  auto& s = production_observation_stores();
  std::shared_lock lock(s.tip_lock);
  return s.tip;
}

void publish_peer_tip_observation(std::optional<PeerTipObservation> observation) {
  auto& s = production_observation_stores();
  std::unique_lock lock(s.tip_lock);
  s.tip = std::move(observation);
}

std::optional<PeerFinalityObservation> peer_finality_observation() {
  auto& s = production_observation_stores();
  std::shared_lock lock(s.finality_lock);
  return s.finality;
}

void publish_peer_finality_observation(std::optional<PeerFinalityObservation> observation) {
  auto& s = production_observation_stores();
  std::unique_lock lock(s.finality_lock);
  s.finality = std::move(observation);
}

std::optional<SharedTipObservation> shared_tip_observation(std::uint64_t slot, const std::string& hash) {
  auto& s = production_observation_stores();
  std::shared_lock lock(s.shared_lock);
  auto it = s.shared.find({slot, hash});
  if (it == s.shared.end()) return std::nullopt;
  return it->second;
}

void publish_shared_tip_observation(std::uint64_t slot, const std::string& hash, SharedTipObservation observation) {
  auto& s = production_observation_stores();
  std::unique_lock lock(s.shared_lock);
  s.shared[{slot, hash}] = observation;
}

void clear_peer_observations() {
  publish_peer_tip_observation(std::nullopt);
  publish_peer_finality_observation(std::nullopt);
  auto& s = production_observation_stores();
  std::unique_lock lock(s.shared_lock);
  s.shared.clear();
}

bool observation_fresh(std::uint64_t observed_at, std::uint64_t now, std::uint64_t stale_secs) {
  if (observed_at == 0) return false;
  const std::uint64_t age = now > observed_at ? now - observed_at : 0;
  return age <= stale_secs;
}

std::pair<std::uint64_t, std::uint64_t> fresh_rejoin_observations(std::span<const genesis::ValidatorInfo> validators) {
  const std::uint64_t now = util::unix_seconds();
  const std::uint64_t stale = env_u64("VELTA_REJOIN_STALE_SECS", 30);
  std::uint64_t total = 0;
  for (const auto& v : validators) {
    if (staking::stake_is_consensus_eligible(v.stake)) total += v.stake;
  }
  if (total == 0) return {0, 0};
  const std::uint64_t need = two_thirds_threshold(total);
  auto usable = [&](std::uint64_t slot, const std::string& hash, std::uint64_t stake, std::uint64_t at) {
    return observation_fresh(at, now, stale) && slot != 0 && !hash.empty() && stake >= need;
  };
  std::uint64_t tip_slot = 0;
  if (auto tip = peer_tip_observation(); tip && usable(tip->slot, tip->hash, tip->stake, tip->observed_at)) {
    tip_slot = tip->slot;
  }
  std::uint64_t fin_slot = 0;
  if (auto fin = peer_finality_observation(); fin && usable(fin->slot, fin->hash, fin->stake, fin->observed_at)) {
    fin_slot = fin->slot;
  }
  return {tip_slot, fin_slot};
}

std::pair<std::uint64_t, std::uint64_t> rejoin_observation() {
  auto snapshot = vornic::current_validator_snapshot();
  if (!snapshot || !snapshot->validators) return {0, 0};
  return fresh_rejoin_observations(*snapshot->validators);
}

}  // namespace velta::startup::production
