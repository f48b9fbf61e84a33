// The direct fallback vote of proposed-block intake.
#include <algorithm>
#include <utility>
#include <vector>

#include "network/block_handler.hpp"
#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/auto_vote_companions.hpp"
#include "vornic/engine/follower_vote.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/tower_persistence.hpp"
#include "vornic/engine/vote_admission.hpp"
#include "vornic/leader.hpp"

namespace velta::network {

using namespace std::chrono_literals;

namespace {

constexpr auto kDirectVoteTarget = kBlockIntakeLogTarget;

Hash32 direct_vote_hash32(const std::string& text) {
  std::optional<Bytes> bytes;
  if (auto decoded = util::hex_decode(text)) bytes = std::move(*decoded);
  return bytes_to_hash32(std::move(bytes)).value_or(Hash32{});
}

bool direct_vote_unscheduled_allowed() {
  return util::env_flag_enabled_or_on("VELTA_ALLOW_UNSCHEDULED_LEADER") || util::recovery_mode_active();
}

}  // namespace

void direct_vote_hold(const vornic::Ed25519PublicKeyBytes& public_key, std::uint64_t slot) {
  util::throttled_log("direct_vote_hold_no_stake", 30s, [&](std::string_view) {
    const std::string key = util::base58_encode(public_key);
    VLOG_INFO(kDirectVoteTarget,
              "[VOTE HOLD] Direct fallback vote suppressed for {} at slot {}: stake=0. Node remains follower/observer "
              "until registered stake is active.",
              vornic::hash_prefix(key, 12), slot);
  });
}

runtime::Task<void> direct_fallback_vote(const blockchain::Block& block, vornic::EngineHandle handle,
                                         vornic::VoteBroadcast broadcast) {
  const std::uint64_t slot = block.slot;
  // 1. The block must be on the local chain.
  {
    auto checking = vornic::follower_vote_chain_check(block.hash, slot);
    if (!co_await std::move(checking)) {
      VLOG_WARN(kDirectVoteTarget,
                "🚫 [DIRECT-VOTE] Refusing fallback vote for slot {} hash {}: block is not local canonical/materialized",
                slot, vornic::hash_prefix(block.hash, 12));
      co_return;
    }
  }
  // 2. Hashes.
  const Hash32 hash32 = direct_vote_hash32(block.hash);
  const Hash32 parent32 = direct_vote_hash32(block.parent_hash);
  if (hash32 == Hash32{}) {
    VLOG_WARN(kDirectVoteTarget, "🚫 [DIRECT-VOTE] Invalid block hash for slot {} - skipping", slot);
    co_return;
  }
  if (!handle) co_return;

  std::optional<vornic::SignedVote> to_send;
  {
    // 3. The engine stays read-locked up to the commit; inner locks one at a time.
    auto guard = co_await handle->read();
    auto& engine = const_cast<vornic::VornicBft&>(*guard);
    if (!engine.own_validator_key) co_return;
    const vornic::Ed25519PublicKeyBytes own_key = engine.own_validator_key->public_key;

    // 4. Stake.
    {
      auto looking = vornic::lookup_validator_stake(engine, own_key);
      if (co_await std::move(looking) == 0) {
        direct_vote_hold(own_key, slot);
        co_return;
      }
    }
    // 5-6. Leader decision.
    std::vector<genesis::ValidatorInfo> validators;
    {
      auto set = co_await engine.validator_set->read();
      validators = set->validators;
    }
    const vornic::LeaderDecision decision = vornic::select_leader_for_slot(slot, validators, own_key);
    if (decision.leader && *decision.leader == own_key) {
      VLOG_DEBUG(kDirectVoteTarget, "⚖️ [DIRECT-VOTE] We are leader for slot {} - skipping", slot);
      co_return;
    }
    if (!decision.leader) {
      VLOG_WARN(kDirectVoteTarget, "🚫 [DIRECT-VOTE] No scheduled leader for slot {}; refusing fallback vote", slot);
      co_return;
    }
    const std::string scheduled = util::base58_encode(*decision.leader);
    if (scheduled != block.leader_pubkey && !direct_vote_unscheduled_allowed()) {
      VLOG_WARN(kDirectVoteTarget, "🚫 [DIRECT-VOTE] Rejecting slot {} hash {}: block leader {} != scheduled {}", slot,
                vornic::hash_prefix(block.hash, 12), vornic::hash_prefix(block.leader_pubkey, 8),
                vornic::hash_prefix(scheduled, 8));
      co_return;
    }
    // 7-8. An own vote already held, or a tower already at or past the slot.
    bool own_in_pool = false;
    {
      auto pool = co_await engine.vote_pool.read();
      if (auto it = pool->find(slot); it != pool->end()) own_in_pool = vornic::holds_own_vote(engine, it->second);
    }
    std::uint64_t last = 0;
    {
      auto tower = co_await engine.tower.read();
      last = tower->last_vote_slot;
    }
    if (last >= slot || own_in_pool) {
      VLOG_DEBUG(kDirectVoteTarget, "🔄 [DIRECT-VOTE] Already voted at/after slot {} - skipping", slot);
      co_return;
    }
    // The shutdown gate, the runtime's vote gate and a durable body, as for every own vote.
    auto opening = vornic::open_own_vote(engine, slot, hash32);
    const auto pass = co_await std::move(opening);
    if (!pass) co_return;
    // 9-10. Tower.
    {
      auto syncing = vornic::sync_tower_root(engine);
      co_await std::move(syncing);
    }
    std::uint64_t lockout = 0;
    {
      auto tower = co_await engine.tower.write();
      if (tower->surge_mode) {
        VLOG_INFO(kDirectVoteTarget, "⚡ [DIRECT-VOTE] Voting in SURGE MODE for slot {} (catch-up)", slot);
      }
      const std::size_t depth = tower->depth();
      auto checked = tower->tower_check_vote(slot, hash32, parent32, vornic::fork_choice_migration_authorizer());
      if (!checked) {
        const auto counters = vornic::tower_counter_view(*tower);
        VLOG_WARN(kDirectVoteTarget,
                  "🚫 [DIRECT-VOTE] Tower rejected vote for slot {}: {} | Stats: votes={}, resets={}, recoveries={}", slot,
                  checked.error(), counters.votes, counters.resets, counters.recoveries);
        co_return;
      }
      lockout = *checked;
      VLOG_DEBUG(kDirectVoteTarget, "✅ [DIRECT-VOTE] Tower accepted vote for slot {} (lockout={}, depth={})", slot,
                 lockout, depth);
    }
    // 11-13. Sign, pool and store in one step that a time-out cannot cut.
    const vornic::SignedVote vote =
        vornic::new_signed_vote(slot, hash32, parent32, lockout, *engine.own_validator_key, true);
    auto commit = vornic::commit_own_vote(engine, vote, [&](bool appended, std::size_t) {
      if (appended) {
        VLOG_INFO(kDirectVoteTarget, "✅ [DIRECT-VOTE] Added vote for slot {} hash {} (tower lockout={})", slot,
                  vornic::hash_prefix(block.hash, 12), lockout);
      }
    });
    const vornic::OwnVoteCommit committed = co_await std::move(commit);
    if (committed.outcome == vornic::OwnVoteOutcome::persist_failed) {
      VLOG_WARN(kDirectVoteTarget, "🚫 [DIRECT-VOTE] Vote for slot {} was not stored durably; withdrawn, not broadcast",
                slot);
    }
    if (committed.outcome == vornic::OwnVoteOutcome::persisted) to_send = vote;
    // 14. The engine is released here.
  }
  // 15. Broadcast, after every lock is released.
  if (!to_send || !broadcast) co_return;
  auto sending = runtime::with_timeout(broadcast(*to_send), kDirectVoteBroadcastWait);
  auto sent = co_await std::move(sending);
  if (!sent) {
    VLOG_WARN(kDirectVoteTarget, "⏳ [DIRECT-VOTE] Broadcast timed out for slot {}", slot);
  } else {
    VLOG_INFO(kDirectVoteTarget, "📡 [DIRECT-VOTE] Broadcast vote for slot {} hash {}", slot,
              vornic::hash_prefix(block.hash, 12));
  }
}

}  // namespace velta::network
