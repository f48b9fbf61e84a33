#include "consensus/manager.hpp"

#include <algorithm>
#include <limits>

#include "metrics/metrics.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::consensus {
namespace {

std::string_view manager_short_hash(std::string_view hash) { return text_prefix(hash, 8); }
std::string manager_short_id(const ValidatorId& id) { return util::hex_encode(ByteView(id.data(), 4)); }
std::string manager_full_id(const ValidatorId& id) { return util::hex_encode(id); }

}  // namespace

ConsensusManager::ConsensusManager(ConsensusManagerConfig config, std::string genesis_hash, std::uint64_t min)
    : settings(config), fork_choice(std::move(genesis_hash)), finality_tracker(config), min_stake(min) {}

ConsensusManager::ConsensusManager(ConsensusManagerConfig config, std::string genesis_hash)
    : ConsensusManager(config, std::move(genesis_hash), staking::min_validator_stake()) {}

void ConsensusManager::set_validator_stake(const ValidatorId& validator, std::uint64_t stake) {
  if (auto it = validator_stakes.find(validator); it != validator_stakes.end() && stake_counts(it->second)) {
    total_stake = total_stake > it->second ? total_stake - it->second : 0;
  }
  validator_stakes[validator] = stake;
  if (stake_counts(stake)) {
    total_stake = total_stake > std::numeric_limits<std::uint64_t>::max() - stake ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : total_stake + stake;
  }
}

Result<bool> ConsensusManager::consensus_add_vote(const ValidatorId& validator, std::uint64_t slot,
                                                  const std::string& block_hash, std::uint64_t stake,
                                                  std::uint64_t source_slot, std::uint64_t target_slot,
                                                  std::string_view validator_text, std::string_view signature_text) {
  if (slashing_detector.slashed_validators.contains(validator)) return Err("Validator is slashed and cannot vote");
  std::uint64_t counted = stake;
  if (auto it = validator_stakes.find(validator); it != validator_stakes.end()) {
    counted = it->second;
    if (stake != counted && counted != 0) {
      VLOG_DEBUG(kLogTarget, "[CONSENSUS] Stake mismatch for {}: caller says {} but on-chain is {} — using on-chain",
                 manager_short_id(validator), stake, counted);
    }
  }
  set_validator_stake(validator, counted);
  if (!stake_counts(counted)) {
    VLOG_DEBUG(kLogTarget, "[CONSENSUS] Ignoring non-voting validator {} for slot {} (stake={} below min={})",
               manager_short_id(validator), slot, counted, min_stake);
    return false;
  }
  // The vote carries no parent hash: the validator text takes that place in the history.
  detect_slashable_vote(slashing_detector, validator, slot, block_hash, validator_text, signature_text, source_slot,
                        target_slot);

  auto weighted = fork_choice.add_vote_weight(block_hash, counted, validator);
  if (weighted) {
    const bool confirmed =
        finality_tracker.process_vote_deduped(slot, block_hash, counted, total_stake, manager_full_id(validator));
    auto& cells = metrics::metric_cells();
    cells.active_forks.store(fork_choice.weighted_node_count());
    if (slot >= finalized_slot) cells.finalization_lag_slots.store(slot - finalized_slot);
    VLOG_DEBUG(kLogTarget, "Processed vote from {} for slot {} (commitment: {})", manager_full_id(validator), slot,
               confirmed);
    return confirmed;
  }
  if (weighted.error().find("not found") == std::string::npos) return Err(std::move(weighted).error());

  if (pending_votes.size() >= max_pending_blocks) {
    auto fewest = pending_votes.begin();
    for (auto it = pending_votes.begin(); it != pending_votes.end(); ++it) {
      if (it->second.size() < fewest->second.size()) fewest = it;
    }
    VLOG_DEBUG(kLogTarget, "[CONSENSUS] Pending votes full ({} blocks), evicting block {}", max_pending_blocks,
               manager_short_hash(fewest->first));
    pending_votes.erase(fewest);
  }
  VLOG_DEBUG(kLogTarget, "Buffering vote for unknown block {}: {}", manager_short_hash(block_hash), weighted.error());
  pending_votes[block_hash].push_back(PendingVote{validator, counted});
  return false;
}

Status ConsensusManager::consensus_add_block(const std::string& hash, const std::string& parent_hash,
                                             std::uint64_t slot) {
  if (auto st = fork_choice.add_block(hash, parent_hash, slot, util::unix_seconds()); !st) return st;
  replay_pending_votes(hash, slot);
  VLOG_DEBUG(kLogTarget, "Added block {} at slot {} to consensus", manager_short_hash(hash), slot);
  return {};
}

void ConsensusManager::replay_pending_votes(const std::string& hash, std::uint64_t slot) {
  auto it = pending_votes.find(hash);
  if (it == pending_votes.end()) return;
  std::vector<PendingVote> votes = std::move(it->second);
  pending_votes.erase(it);
  VLOG_DEBUG(kLogTarget, "[CONSENSUS REPLAY] Found {} pending votes for newly added block {}", votes.size(),
            manager_short_hash(hash));
  for (const PendingVote& vote : votes) {
    if (auto st = fork_choice.add_vote_weight(hash, vote.stake, vote.validator); !st) {
      VLOG_WARN(kLogTarget, "Failed to replay pending vote for {}: {}", manager_short_hash(hash), st.error());
      continue;
    }
    finality_tracker.process_vote_deduped(slot, hash, vote.stake, total_stake, manager_full_id(vote.validator));
  }
}

void ConsensusManager::prune_consensus_data(std::uint64_t slot) {
  prune_finality_tracker(finality_tracker, slot);
  fork_choice.prune_fork_tree(slot);
  prune_vote_history(slashing_detector, slot);

  if (pending_votes.size() > PENDING_VOTES_PRUNE_KEEP) {
    const std::size_t excess = pending_votes.size() - PENDING_VOTES_PRUNE_KEEP;
    for (std::size_t i = 0; i < excess; ++i) pending_votes.erase(pending_votes.begin());
    VLOG_DEBUG(kLogTarget, "Pruned {} stale pending_votes entries (kept {})", excess, PENDING_VOTES_PRUNE_KEEP);
  }

  // Before 1970 the cutoff wraps to a huge value and every entry goes.
  const std::uint64_t cutoff = util::unix_seconds() - EVIDENCE_MAX_AGE;
  std::erase_if(slashing_evidence, [cutoff](const SlashingEvidenceRecord& r) { return r.timestamp <= cutoff; });

  const std::uint64_t bound = slot >= FINALIZED_HASHES_KEEP_SLOTS ? slot - FINALIZED_HASHES_KEEP_SLOTS : 0;
  const std::size_t removed = std::erase_if(finalized_hashes, [bound](const auto& e) { return e.first < bound; });
  if (removed > 0) VLOG_DEBUG(kLogTarget, "Pruned {} old finalized_hashes below slot {}", removed, bound);
  VLOG_DEBUG(kLogTarget, "Pruned consensus data up to slot {}", slot);
}

std::uint64_t ConsensusManager::attested_weight(std::uint64_t slot, std::string_view hash) const {
  const auto block = decode_hash(hash);
  const auto& weights = finality_tracker.block_weights();
  if (!block || weights.empty()) return 0;
  const auto it = weights.find(SlotBlock{slot, *block});
  return it == weights.end() ? 0 : it->second;
}

void ConsensusManager::update_finalized_slot_and_hash(const std::string& hash, std::uint64_t slot) {
  finalized_hashes[slot] = hash;
  finalized_slot = std::max(finalized_slot, slot);
}

void ConsensusManager::force_reset_cm_finalized_slot(std::uint64_t slot) {
  VLOG_WARN(kLogTarget, "[CM RESET] Force-resetting finalized_slot from {} to {} (cluster restart recovery)",
            finalized_slot, slot);
  finalized_slot = slot;
}

void ConsensusManager::verified_snapshot_force_reset_finality(std::uint64_t slot, const std::string& hash) {
  force_reset_cm_finalized_slot(slot);
  finalized_hashes.erase(finalized_hashes.upper_bound(slot), finalized_hashes.end());
  finalized_hashes[slot] = hash;
  pending_votes.clear();
}

void ConsensusManager::rebuild_fork_choice_cache(const std::vector<ChainLink>& blocks) {
  const auto [inserted, dropped] = fork_choice.rebuild_from_blocks(blocks, util::unix_seconds());
  VLOG_WARN(kLogTarget,
            "[CONSENSUS REBUILD] Replaced fork-choice cache with {} materialized blocks ({} disconnected prefix blocks "
            "dropped, {} supplied)",
            inserted, dropped, blocks.size());
}

void ConsensusManager::replace_placeholder_genesis(const std::string& genesis_hash) {
  const std::string head = fork_choice.head_hash().value_or(std::string());
  if (head == genesis_hash) {
    VLOG_INFO(kLogTarget, "[CONSENSUS INIT] Genesis hash already correct: {}", manager_short_hash(genesis_hash));
    return;
  }
  if (std::all_of(head.begin(), head.end(), [](char c) { return c == '0'; })) {
    VLOG_INFO(kLogTarget, "[CONSENSUS INIT] Replacing placeholder with real genesis: {}", manager_short_hash(genesis_hash));
  } else {
    VLOG_WARN(kLogTarget, "[CONSENSUS INIT] Force-replacing stale genesis {} -> {}", manager_short_hash(head),
              manager_short_hash(genesis_hash));
  }
  fork_choice = ForkChoice(genesis_hash);
}

void ConsensusManager::init_consensus_stake(const std::vector<std::pair<ValidatorId, std::uint64_t>>& validators) {
  VLOG_INFO(kLogTarget, "initializing consensus stake with {} validators", validators.size());
  for (const auto& [validator, given] : validators) {
    const std::string key = util::base58_encode(validator);
    const std::uint64_t effective = vornic::genesis_stake(key).value_or(given);
    if (effective != given) {
      VLOG_WARN(kLogTarget, "[CONSENSUS INIT] Restoring canonical genesis stake for {}: {} -> {}", text_prefix(key, 12),
                given, effective);
    }
    set_validator_stake(validator, effective);
  }
}

}  // namespace velta::consensus
