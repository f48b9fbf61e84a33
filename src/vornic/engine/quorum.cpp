#include "vornic/engine/quorum.hpp"

#include <algorithm>
#include <mutex>

#include "consensus/vote_actor.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "validator/static_validators.hpp"

namespace velta::vornic {
namespace {

using QuorumU128 = unsigned __int128;

std::uint64_t quorum_saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

struct QuorumFastForwardCell {
  std::mutex mutex;
  std::optional<QuorumFastForwardRequest> held;
};

QuorumFastForwardCell& quorum_fast_forward_cell() {
  static QuorumFastForwardCell cell;
  return cell;
}

}  // namespace

std::vector<QuorumTallyEntry> tally_yes_votes(const std::vector<SignedVote>& votes,
                                              const std::map<Ed25519PublicKeyBytes, std::uint64_t>& stake_map) {
  std::vector<QuorumTallyEntry> entries;
  for (const auto& vote : votes) {
    if (!vote.is_yes) continue;
    auto stake = stake_map.find(vote.validator);
    if (stake == stake_map.end() || stake->second == 0) continue;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&vote](const QuorumTallyEntry& e) { return e.block_hash == vote.block_hash; });
    if (it == entries.end()) {
      entries.push_back(QuorumTallyEntry{vote.block_hash, vote.parent_hash, 0, {}});
      it = std::prev(entries.end());
    }
    it->stake = quorum_saturating_add(it->stake, stake->second);
    it->voters.push_back(vote.validator);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const QuorumTallyEntry& a, const QuorumTallyEntry& b) {
    if (a.stake != b.stake) return a.stake > b.stake;
    return a.block_hash < b.block_hash;
  });
  return entries;
}

StakeDenominator stake_denominator_of(const std::vector<genesis::ValidatorInfo>& validators,
                                      const ConfiguredValidators& configured) {
  StakeDenominator out;
  for (const auto& v : validators) {
    if (!validator::key_allowed(v.public_key, configured)) {
      const std::string id = util::base58_encode(v.public_key);
      VLOG_WARN(kEngineLogTarget, "[TRY_FINALIZE] Excluding non-configured validator {} from quorum denominator (stake={})",
                hash_prefix(id, 12), v.stake);
      ++out.ghost_count;
      continue;
    }
    const std::uint64_t effective = validator::stake_filter(v.stake);
    if (effective == 0) continue;
    out.total_registered_stake = quorum_saturating_add(out.total_registered_stake, effective);
    out.stake_map[v.public_key] = effective;
    ++out.total_count;
  }
  if (out.ghost_count > 0) {
    VLOG_INFO(kEngineLogTarget, "[GHOST FILTER] Excluded {} ghost validators from finalization denominator", out.ghost_count);
  }
  VLOG_DEBUG(kEngineLogTarget, "[TRY_FINALIZE] total_registered_stake={} total_count={}", out.total_registered_stake,
             out.total_count);
  return out;
}

runtime::Task<std::optional<StakeDenominator>> compute_stake_denominator(VornicBft& engine,
                                                                        const ConfiguredValidators& configured) {
  std::vector<genesis::ValidatorInfo> validators;
  if (auto manager = validator::get_validator_set_manager()) {
    if (manager->cached_set) {
      auto cached = co_await manager->cached_set->read();
      validators = cached->validators;
    }
    if (validators.empty()) {
      auto own = co_await engine.validator_set->read();
      validators = own->validators;
    }
  } else {
    auto own = co_await runtime::read_lock_with_timeout(*engine.validator_set, QUORUM_VALIDATOR_SET_TIMEOUT);
    if (!own) {
      VLOG_WARN(kEngineLogTarget, "[TRY_FINALIZE] validator_set read lock timeout (1s) — skipping this cycle");
      co_return std::nullopt;
    }
    validators = (*own)->validators;
  }
  StakeDenominator out = stake_denominator_of(validators, configured);
  if (out.total_registered_stake == 0) {
    VLOG_ERROR(kEngineLogTarget,
               "[TRY_FINALIZE] total_registered_stake=0, cannot finalize (set DEV_ALLOW_ZERO_STAKE=1 for dev clusters)");
    co_return std::nullopt;
  }
  co_return out;
}

runtime::Task<std::optional<SlotQuorum>> decide_slot_quorum(VornicBft& engine, std::uint64_t slot,
                                                            const StakeDenominator& denominator, const QuorumGate& gate) {
  std::vector<SignedVote> votes;
  {
    auto pool = co_await engine.vote_pool.read();
    if (auto it = pool->find(slot); it != pool->end()) votes = it->second;
  }
  if (votes.empty()) co_return std::nullopt;
  VLOG_DEBUG(kEngineLogTarget, "[FINALIZE LOOP] slot={} has {} votes, evaluating", slot, votes.size());
  std::vector<QuorumTallyEntry> entries = tally_yes_votes(votes, denominator.stake_map);
  if (entries.empty()) co_return std::nullopt;
  const std::uint64_t total = denominator.total_registered_stake;
  SlotQuorum decision;
  decision.best = std::move(entries.front());
  const std::uint64_t best = decision.best.stake;
  decision.fast_track = is_fast_track(best, total);
  decision.standard = has_two_thirds(best, total);
  if (decision.fast_track) {
    VLOG_DEBUG(kEngineLogTarget, "[VORNIC FAST-TRACK] Slot {} reached 80%+ stake - INSTANT finality!", slot);
  }
  if (decision.fast_track || decision.standard) {
    decision.quorum = gate ? gate(decision.best.block_hash, total)
                           : consensus::consensus_registry().fork_choice_supermajority(decision.best.block_hash, total);
  }
  const std::uint64_t safe_total = total == 0 ? 1 : total;
  const std::uint64_t percent = static_cast<std::uint64_t>(QuorumU128{best} * 100 / safe_total);
  const std::size_t voters = decision.best.voters.size();
  if (decision.fast_track || decision.standard || percent >= 50) {
    VLOG_DEBUG(kEngineLogTarget,
              "[FINALIZE CHECK] slot={} best_stake={} denom_total={} voters={} total_validators={} fast_track={} standard={}",
              slot, best, total, voters, denominator.total_count, decision.fast_track, decision.standard);
  } else {
    VLOG_DEBUG(kEngineLogTarget, "[FINALIZE CHECK] slot={} best_stake={} denom_total={} voters={}/{} fast_track={} standard={}",
               slot, best, total, voters, denominator.total_count, decision.fast_track, decision.standard);
  }
  if (util::log::enabled(util::log::Level::debug, kEngineLogTarget)) {
    std::set<Ed25519PublicKeyBytes> voted;
    {
      auto pool = co_await engine.vote_pool.read();
      if (auto it = pool->find(slot); it != pool->end()) {
        for (const auto& v : it->second) voted.insert(v.validator);
      }
    }
    for (const auto& [key, stake] : denominator.stake_map) {
      const std::string id = util::base58_encode(key);
      VLOG_DEBUG(kEngineLogTarget, "[VOTE AUDIT] slot={} validator={} stake={} voted={}", slot, hash_prefix(id, 8), stake,
                 voted.contains(key));
    }
  }
  if (decision.quorum) co_return decision;
  const std::uint64_t need = two_thirds_threshold(total);
  const std::uint64_t need_percent = static_cast<std::uint64_t>(QuorumU128{need} * 100 / safe_total);
  const std::uint64_t deficit = need > best ? need - best : 0;
  if (best == 0 || percent < 50) {
    VLOG_DEBUG(kEngineLogTarget, "[FINALIZE CHECK] slot={} NOT supermajority: have_stake={} need={} voters={}/{}", slot,
               best, need, voters, denominator.total_count);
  } else {
    util::throttled_log("finalize_check_not_supermajority", std::chrono::seconds(2), [&](std::string_view) {
      VLOG_WARN(kEngineLogTarget,
                "[FINALIZE CHECK] slot={} NOT supermajority: have_stake={} need={} ({}% of {}) deficit={} voters={}/{} "
                "(throttled: 1 line/2s, more slots may be affected)",
                slot, best, need, need_percent, total, deficit, voters, denominator.total_count);
    });
  }
  co_return decision;
}

runtime::Task<std::optional<StakeDenominator>> compute_stake_denominator(VornicBft& engine) {
  const ConfiguredValidators configured = validator::static_validator_set();
  auto pass = compute_stake_denominator(engine, configured);
  auto result = co_await std::move(pass);
  co_return result;
}

void request_quorum_snapshot_fast_forward(std::uint64_t slot, const std::string& hash, std::uint64_t stake,
                                          std::uint64_t total) {
  if (slot == 0 || total == 0 || hash.empty() || stake < two_thirds_threshold(total)) return;
  auto& cell = quorum_fast_forward_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.held && (cell.held->slot > slot || (cell.held->slot == slot && cell.held->stake >= stake))) return;
  cell.held = QuorumFastForwardRequest{slot, hash, stake, total};
}

std::optional<QuorumFastForwardRequest> pending_quorum_snapshot_fast_forward() {
  auto& cell = quorum_fast_forward_cell();
  std::lock_guard lock(cell.mutex);
  return cell.held;
}

std::optional<QuorumFastForwardRequest> pending_quorum_checkpoint_above(std::uint64_t slot) {
  auto held = pending_quorum_snapshot_fast_forward();
  if (!held || held->slot <= slot) return std::nullopt;
  return held;
}

bool clear_quorum_snapshot_fast_forward(std::uint64_t slot, const std::string& hash) {
  auto& cell = quorum_fast_forward_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.held || cell.held->slot != slot || cell.held->hash != hash) return false;
  cell.held.reset();
  return true;
}

}  // namespace velta::vornic
