#include "vornic/engine/vote_decision.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "blockchain/block_predicates.hpp"
#include "consensus/vote_actor.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "storage/records.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/proposal_import.hpp"
#include "vornic/engine/quorum.hpp"
#include "vornic/engine/self_vote_persistence.hpp"
#include "vornic/engine/vote_admission.hpp"
#include "vornic/engine/vote_ancestry.hpp"
#include "vornic/engine/vote_readiness.hpp"
#include "vornic/leader.hpp"

namespace velta::vornic {
namespace {

constexpr auto kDecisionBroadcastTimeout = std::chrono::seconds(VOTE_BROADCAST_TIMEOUT_SECS);

// Exactly 32 decoded bytes, else all zero.
Hash32 decision_exact_hash32(std::string_view text) {
  Hash32 out{};
  if (!util::hex_decode_into(text, out)) out = Hash32{};
  return out;
}

// A parent text that is empty or 64 "0" gives way to previous_hash.
const std::string& decision_parent_text(const blockchain::Block& block) {
  return blockchain::is_null_parent_hash(block.parent_hash) ? block.previous_hash : block.parent_hash;
}

std::optional<Hash32> decision_decode32(std::string_view text) {
  Hash32 out{};
  if (!util::hex_decode_into(text, out)) return std::nullopt;
  return out;
}

// Sends the vote within 8 s; false when the time ran out. Nothing to send without a network.
runtime::Task<bool> decision_broadcast(const VoteBroadcast& network, const SignedVote& vote) {
  runtime::Task<void> send = network(vote);
  auto sent = co_await runtime::with_timeout(std::move(send), kDecisionBroadcastTimeout);
  co_return sent.has_value();
}

std::string decision_elapsed_text() { return fmt::format("deadline has elapsed ({}s)", VOTE_BROADCAST_TIMEOUT_SECS); }

}  // namespace

void throttle_vote_hold_no_stake(std::string_view own_id) {
  util::throttled_log(kVoteHoldNoStakeTag, std::chrono::seconds(VOTE_HOLD_LOG_WINDOW_SECS), [&](std::string_view suffix) {
    VLOG_INFO(kEngineLogTarget,
              "[VOTE HOLD] Proposal-import vote suppressed for {}: stake=0. Node remains follower/observer until "
              "registered stake is active.{}",
              hash_prefix(own_id, 12), suffix);
  });
}

runtime::Task<std::uint64_t> own_vote_stake(VornicBft& engine) { return local_vote_stake(engine); }

runtime::Task<std::optional<std::uint64_t>> find_slot_awaiting_quorum(VornicBft& engine, std::uint64_t finalized_slot,
                                                                      std::string finalized_hash, SlotVoteTally tally) {
  const Hash32 finalized32 = decision_exact_hash32(finalized_hash);
  std::vector<blockchain::Block> pending;
  {
    auto proposals = co_await engine.proposals.read();
    for (auto it = proposals->upper_bound(finalized_slot); it != proposals->end(); ++it) pending.push_back(it->second);
  }
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  {
    auto tower = co_await engine.tower.read();
    const Hash32 anchor = tower->root_hash != Hash32{} ? tower->root_hash : finalized32;
    for (const auto& block : pending) {
      auto hash32 = decision_decode32(block.hash);
      auto parent32 = decision_decode32(decision_parent_text(block));
      if (!hash32 || !parent32 || block.slot <= tower->root_slot) continue;
      bool qualifies = false;
      if (!tower->votes.empty()) {
        const TowerVote& last = tower->votes.back();
        qualifies = (block.slot == last.slot && *hash32 == last.block_hash) ||
                    (block.slot > last.slot && *parent32 == last.block_hash);
      } else {
        qualifies = anchor == Hash32{} || *parent32 == anchor;
      }
      if (qualifies) candidates.emplace_back(block.slot, block.hash);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  const bool expiring = consensus::expiring_lockout_enabled();
  for (const auto& [slot, hash] : candidates) {
    if (!expiring) co_return slot;
    auto evidence = tally ? tally(slot, hash) : finality_vote_evidence(engine, slot, hash);
    const VoteEvidence counted = co_await std::move(evidence);
    if (counted.total_stake == 0 || counted.signed_stake < two_thirds_threshold(counted.total_stake)) co_return slot;
  }
  co_return std::nullopt;
}

runtime::Task<void> relay_existing_self_vote(VornicBft& engine, std::uint64_t slot, Hash32 proposal) {
  if (!own_vote_gate_open() || !engine.own_validator_key) co_return;
  std::optional<SignedVote> held;
  {
    auto pool = co_await engine.vote_pool.read();
    if (auto it = pool->find(slot); it != pool->end()) {
      auto own = std::find_if(it->second.begin(), it->second.end(),
                              [&engine](const SignedVote& v) { return is_own_vote(engine, v); });
      if (own != it->second.end()) held = *own;
    }
  }
  if (!held) co_return;
  const std::string proposal_hex = util::hex_encode(proposal);
  const std::string held_hex = util::hex_encode(held->block_hash);
  const std::string own_id = util::base58_encode(engine.own_validator_key->public_key);
  if (held->block_hash != proposal) {
    VLOG_WARN(kEngineLogTarget,
              "[VOTE SWEEP] Already voted at slot {} for different hash existing={} proposal={}; refusing to re-sign",
              slot, hash_prefix(held_hex, 12), hash_prefix(proposal_hex, 12));
    co_return;
  }
  if (!verify_signed_vote(*held)) {
    VLOG_ERROR(kEngineLogTarget, "[VOTE RELAY] Stored self-vote failed signature verification slot={} hash={}", slot,
               hash_prefix(held_hex, 12));
    co_return;
  }
  if (engine.db) {
    std::shared_ptr<const storage::Database> db = engine.db;
    auto store_job = [db, vote = *held]() { return storage::store_finality_vote(*db, vote); };
    auto stored = co_await runtime::run_blocking(std::move(store_job));
    if (!stored) {
      VLOG_WARN(kEngineLogTarget, "[VOTE RELAY] Failed to refresh durable self-vote evidence slot={} hash={}: {}", slot,
                hash_prefix(held_hex, 12), stored.error());
    }
  }
  auto feed = feed_self_vote_to_consensus_manager(engine, *held, held_hex, own_id, kVoteRelaySource, slot);
  const bool fed = co_await std::move(feed);
  if (!fed) co_return;
  if (auto network = own_vote_broadcast()) {
    auto decision_broadcast_call = decision_broadcast(network, *held);
    const bool sent = co_await std::move(decision_broadcast_call);
    if (!sent) {
      VLOG_WARN(kEngineLogTarget, "[VOTE RELAY] Vote broadcast timeout: slot={} err={}", slot, decision_elapsed_text());
    }
  }
  VLOG_DEBUG(kEngineLogTarget, "[VOTE RELAY] Replayed existing self-vote slot={} hash={} validator={}", slot,
            hash_prefix(held_hex, 12), hash_prefix(own_id, 8));
}

runtime::Task<void> vote_decision(VornicBft& engine, std::string hash, std::uint64_t slot) {
  // Gates.
  if (!own_vote_gate_open()) {
    VLOG_DEBUG(kEngineLogTarget,
               "[VOTE HOLD] Proposal-import vote suppressed for slot {}: local runtime is not NODE_TYPE=validator", slot);
    co_return;
  }
  if (hash.empty() || !engine.own_validator_key) co_return;
  const crypto::Ed25519KeyPair& key = *engine.own_validator_key;
  auto lookup_validator_stake_call = lookup_validator_stake(engine, key.public_key);
  const std::uint64_t stake = co_await std::move(lookup_validator_stake_call);
  if (stake == 0) {
    throttle_vote_hold_no_stake(util::base58_encode(key.public_key));
    co_return;
  }
  const std::uint64_t current_slot = engine.current_slot->load();
  std::uint64_t finalized = 0;
  {
    auto guard = co_await engine.finalized_slot.read();
    finalized = *guard;
  }
  if (slot <= finalized) co_return;
  std::string finalized_hash;
  {
    auto hashes = co_await engine.finalized_hash_by_slot.read();
    if (auto it = hashes->find(finalized); it != hashes->end()) finalized_hash = it->second;
  }
  auto frontier = find_slot_awaiting_quorum(engine, finalized, finalized_hash);
  const std::optional<std::uint64_t> awaiting = co_await std::move(frontier);
  if (current_slot > slot && current_slot - slot > PROPOSAL_VOTE_MAX_AGE_SLOTS && awaiting != slot) {
    VLOG_TRACE(kEngineLogTarget, "vote_decision: slot={} action=skip(reason=too_old) current_slot={}", slot,
               current_slot);
    co_return;
  }

  // Readiness and leader.
  auto reverify_live_vote_call = reverify_live_vote(engine, hash, slot);
  const bool ready = co_await std::move(reverify_live_vote_call);
  if (!ready) {
    VLOG_DEBUG(kEngineLogTarget,
               "vote_decision: slot={} action=skip(reason=body_not_vote_ready) hash={} current_slot={}", slot,
               hash_prefix(hash, 8), current_slot);
    co_return;
  }
  std::optional<blockchain::Block> stored;
  {
    auto proposals = co_await engine.proposals.read();
    if (auto it = proposals->find(slot); it != proposals->end()) stored = it->second;
  }
  if (stored) {
    std::vector<genesis::ValidatorInfo> validators;
    {
      auto set = co_await engine.validator_set->read();
      validators = set->validators;
    }
    const LeaderDecision decision = select_leader_for_slot(slot, validators, key.public_key);
    if (decision.leader) {
      const std::string scheduled = util::base58_encode(*decision.leader);
      if (scheduled == stored->leader_pubkey) {
        engine.leader_mismatch_count.store(0);
      } else {
        auto check = check_proposal_leader(engine, stored->leader_pubkey, scheduled, validators, slot);
        const bool accepted = co_await std::move(check);
        if (!accepted) {
          VLOG_WARN(kEngineLogTarget, "[LEADER MISMATCH] Skipping vote on slot {} - block leader {} != scheduled leader {}",
                    slot, hash_prefix(stored->leader_pubkey, 8), hash_prefix(scheduled, 8));
          co_return;
        }
        VLOG_INFO(kEngineLogTarget, "[LEADER FALLBACK] Voting on slot {} proposal from {} despite scheduled leader {}",
                  slot, hash_prefix(stored->leader_pubkey, 8), hash_prefix(scheduled, 8));
      }
    }
  }

  // An own vote held for the slot is re-sent, never signed again.
  std::optional<Hash32> held_hash;
  {
    auto pool = co_await engine.vote_pool.read();
    if (auto it = pool->find(slot); it != pool->end()) {
      for (const auto& vote : it->second) {
        if (is_own_vote(engine, vote)) {
          held_hash = vote.block_hash;
          break;
        }
      }
    }
  }
  if (held_hash) {
    const Hash32 proposal32 = decision_exact_hash32(hash);
    const std::string held_hex = util::hex_encode(*held_hash);
    if (*held_hash != proposal32) {
      VLOG_WARN(kEngineLogTarget,
                "vote_decision: slot={} action=skip(reason=already_voted_different_hash) current_slot={} existing={} "
                "proposal={}",
                slot, current_slot, hash_prefix(held_hex, 12), hash_prefix(hash, 12));
      co_return;
    }
    VLOG_DEBUG(kEngineLogTarget, "vote_decision: slot={} action=relay_existing_self_vote current_slot={} hash={}", slot,
              current_slot, hash_prefix(held_hex, 12));
    auto relay_existing_self_vote_call = relay_existing_self_vote(engine, slot, proposal32);
    co_await std::move(relay_existing_self_vote_call);
    co_return;
  }

  // The vote's hashes.
  auto decoded = util::hex_decode(hash);
  if (!decoded) co_return;
  Hash32 hash32{};
  std::copy_n(decoded->begin(), std::min(decoded->size(), hash32.size()), hash32.begin());
  if (hash32 == Hash32{}) co_return;
  // The parent comes from the imported proposal. A hash known only from the proposal cache
  // (a block still on its way into the import) has no parent here yet: a vote would carry an
  // all-zero parent, which the tower refuses once it holds a root. The sweep asks again.
  std::optional<Hash32> parent32;
  {
    auto proposals = co_await engine.proposals.read();
    if (auto it = proposals->find(slot); it != proposals->end() && it->second.hash == hash) {
      parent32 = decision_exact_hash32(decision_parent_text(it->second));
    }
  }
  if (!parent32) {
    VLOG_DEBUG(kEngineLogTarget, "vote_decision: slot={} action=skip(reason=not_imported) hash={} current_slot={}", slot,
               hash_prefix(hash, 8), current_slot);
    co_return;
  }

  // Ancestry, tower, signature.
  auto vote_ancestry_call = check_vote_ancestry(engine, hash32, *parent32, slot);
  const bool descends = co_await std::move(vote_ancestry_call);
  if (!descends) co_return;
  auto opening = open_own_vote(engine, slot, hash32);
  const auto pass = co_await std::move(opening);
  if (!pass) co_return;
  auto tower_check = tower_check_own_vote(engine, slot, hash32, *parent32);
  const Result<std::uint64_t> checked = co_await std::move(tower_check);
  if (!checked) {
    VLOG_WARN(kEngineLogTarget, "[VORNIC TOWER] Proposal-import vote rejected by Tower: {}", checked.error());
    co_return;
  }
  const std::uint64_t lockout = *checked;
  const SignedVote vote = new_signed_vote(slot, hash32, *parent32, lockout, key, true);

  // Pool, persistence, then the broadcast.
  auto cast_line = [slot, current_slot](bool appended, std::size_t votes_after) {
    if (!appended) return;
    VLOG_DEBUG(kEngineLogTarget, "vote_decision: slot={} action=cast(source=proposal_import) current_slot={} votes_after={}",
              slot, current_slot, votes_after);
  };
  auto commit = commit_own_vote(engine, vote, cast_line);
  const OwnVoteCommit committed = co_await std::move(commit);
  if (committed.outcome != OwnVoteOutcome::persisted) co_return;
  auto network = own_vote_broadcast();
  if (!network) co_return;
  auto decision_broadcast_call = decision_broadcast(network, vote);
  const bool sent = co_await std::move(decision_broadcast_call);
  if (!sent) VLOG_WARN(kEngineLogTarget, "vote_broadcast_timeout: slot={} err={}", slot, decision_elapsed_text());
}

}  // namespace velta::vornic
