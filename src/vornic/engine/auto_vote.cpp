#include "vornic/engine/auto_vote.hpp"

#include "blockchain/block_predicates.hpp"
#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/state/chain_state.hpp"
#include "metrics/metrics.hpp"
#include "runtime/timer.hpp"
#include "sync/sync_status.hpp"
#include "util/env.hpp"
#include "vornic/engine/multi_node_body_pull.hpp"
#include "vornic/engine/proposal_chain_pull.hpp"
#include "vornic/engine/vote_path_guards.hpp"
#include "staking/min_stake.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/auto_vote_companions.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/proposal_import.hpp"
#include "vornic/engine/tower_persistence.hpp"
#include "vornic/engine/vote_ancestry.hpp"
#include "vornic/engine/vote_readiness.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::vornic {
namespace {

// hash32 of a proposal's hash text: zero for an empty or undecodable text.
Hash32 auto_vote_hash32(const std::string& text, HashRole role) {
  const bool block = role == HashRole::block;
  if (text.empty()) {
    if (block) {
      VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 5a: Block hash is empty, using zero hash");
    } else {
      VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 7a: Parent hash is empty, using zero hash");
    }
    return Hash32{};
  }
  if (block) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 5b: Decoding block hash: {}", text);
  } else {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 7b: Decoding parent hash: {}", text);
  }
  auto decoded = decode_hash32(util::hex_decode(text), role);
  return decoded ? *decoded : Hash32{};
}

// hash32 on the follower path: zero for an empty, undecodable or short text.
Hash32 follower_path_hash32(const std::string& text) {
  if (text.empty()) return Hash32{};
  auto decoded = decode_hash32(util::hex_decode(text));
  return decoded ? *decoded : Hash32{};
}

// A dry run of the block's transactions over the engine's database and the chain state.
runtime::Task<Result<std::string>> follower_dry_run(VornicBft& engine, blockchain::Block block,
                                                    std::optional<blockchain::Block> parent) {
  auto services = blockchain::node_block_execution_services(engine.db, blockchain::global_blockchain_state());
  blockchain::BlockExecutionOptions options;
  options.parent = parent ? &*parent : nullptr;
  auto applied = co_await blockchain::execute_block_transactions(block, options, services);
  if (!applied) co_return Err(applied.error().to_string());
  co_return applied->state_root;
}

// The pre-vote execution check of the follower path; false: abstain.
runtime::Task<bool> follower_soft_verify(VornicBft& engine, std::uint64_t slot, const blockchain::Block& block,
                                         const AutoVoteServices& services) {
  const std::uint64_t max_behind = util::env_unsigned<std::uint64_t>("VELTA_SOFT_VERIFY_MAX_BLOCKS_BEHIND", 20);
  const std::uint64_t max_lag = util::env_unsigned<std::uint64_t>("VELTA_SOFT_VERIFY_MAX_SLOT_LAG", 512);
  const std::uint64_t behind = sync::blocks_behind();
  const std::uint64_t latest = metrics::metric_cells().local_latest_slot.load();
  const std::uint64_t lag = latest != 0 && latest <= slot ? slot - latest : 0;
  if (!util::env_flag_enabled("VELTA_ENABLE_SOFT_VOTE_VERIFY")) {
    if (slot % 200 == 0) {
      VLOG_DEBUG(kEngineLogTarget,
                 "SOFT-VERIFY OFF: Slot {} pre-vote execution check disabled (VELTA_ENABLE_SOFT_VOTE_VERIFY=0)", slot);
    }
    co_return true;
  }
  if (behind > max_behind || lag > max_lag) {
    VLOG_DEBUG(kEngineLogTarget,
               "SOFT-VERIFY SKIP: Slot {} (blocks_behind={}, slot_lag={}) exceeds limits (max_blocks_behind={}, "
               "max_slot_lag={})",
               slot, behind, lag, max_behind, max_lag);
    co_return true;
  }
  if (!engine.db) co_return true;
  std::optional<blockchain::Block> parent;
  auto state = blockchain::global_blockchain_state();
  if (state && block.index != 0) {
    auto chain = co_await state->read();
    for (auto it = chain->chain.rbegin(); it != chain->chain.rend(); ++it) {
      if (it->hash == block.previous_hash) {
        parent = *it;
        break;
      }
    }
  }
  auto check = services.soft_verify ? services.soft_verify(engine, block, std::move(parent))
                                    : follower_dry_run(engine, block, std::move(parent));
  auto verdict = co_await std::move(check);
  if (!verdict) {
    VLOG_WARN(kEngineLogTarget, "SOFT-VERIFY REJECT: Slot {} execution check failed: {} - abstaining", slot,
              verdict.error());
    co_return false;
  }
  VLOG_INFO(kEngineLogTarget, "SOFT-VERIFY OK: Slot {} execution verified (state_root={})", slot, *verdict);
  co_return true;
}

}  // namespace

runtime::Task<void> auto_vote_for_slot(VornicBft& engine, std::uint64_t slot, std::optional<blockchain::Block> proposal,
                                       const AutoVoteServices& services) {
  const bool may_vote = services.node_may_vote ? services.node_may_vote() : own_vote_gate_open();
  if (!may_vote || !engine.own_validator_key) {
    VLOG_DEBUG(kEngineLogTarget, "[AUTO-VOTE SKIP] NODE_TYPE is non-validator; slot {} will be observed/synced only",
               slot);
    co_return;
  }
  AutoVoteContext context;
  const auto& own_key = engine.own_validator_key->public_key;
  context.own_id = util::base58_encode(ByteView(own_key.data(), own_key.size()));

  auto stake_lookup = services.local_vote_stake ? services.local_vote_stake(engine) : local_vote_stake(engine);
  const std::uint64_t stake = co_await std::move(stake_lookup);
  if (stake == 0) {
    if (slot % 200 == 0) {
      VLOG_INFO(kEngineLogTarget,
                "[VOTE HOLD] slot={} validator={} -- no consensus-eligible stake. Running as validator/follower only; "
                "voting starts after active stake registration.",
                slot, hash_prefix(context.own_id, 12));
    }
    co_return;
  }
  if (slot % 100 == 0) {
    VLOG_INFO(kEngineLogTarget, "[VOTE IDENTITY] slot={} voting_as={} genesis_validator={}", slot,
              hash_prefix(context.own_id, 12), is_genesis_validator(context.own_id));
  }
  {
    auto pool = co_await engine.vote_pool.read();
    auto it = pool->find(slot);
    if (it != pool->end() && holds_own_vote(engine, it->second)) {
      VLOG_DEBUG(kEngineLogTarget, "[AUTO-VOTE SKIP] Already voted for slot {}, skipping duplicate attempt", slot);
      co_return;
    }
  }

  SharedValidatorSnapshot published = services.published_snapshot ? services.published_snapshot()
                                                                   : current_validator_snapshot();
  if (published && published->validators) {
    context.validators = *published->validators;
    context.total_stake = published->total_stake;
  } else {
    auto guard = co_await engine.validator_set->try_read_for(AUTO_VOTE_VALIDATOR_SET_TIMEOUT);
    if (!guard) {
      VLOG_WARN(kEngineLogTarget, "[AUTO-VOTE] validator_set read lock timeout (1s) for slot {} - skipping vote", slot);
      co_return;
    }
    context.validators = (*guard)->validators;
    context.total_stake = (*guard)->total_stake;
  }
  VLOG_DEBUG(kEngineLogTarget, "[VALIDATOR COUNT] Slot {} | Official registered validators: {} | Total stake: {}", slot,
            context.validators.size(), context.total_stake);
  log_validator_roster(slot, context.validators, own_key);

  std::size_t online_eligible = 0;
  for (const auto& v : context.validators) {
    if (v.is_online && staking::stake_is_consensus_eligible(v.stake)) ++online_eligible;
  }
  if (online_eligible == 1) {
    VLOG_DEBUG(kEngineLogTarget, "[SINGLE NODE] Slot {} - One online validator (registered: {}). Continuing with voting.",
               slot, context.validators.size());
  } else if (online_eligible == 0) {
    warn_no_online_validators(slot, context.validators.size());
  }

  const LeaderDecision decision = select_leader_for_slot(slot, context.validators, own_key);
  if (!decision.leader) {
    VLOG_WARN(kEngineLogTarget, "[LEADER SELECTION] Could not determine leader for slot {}", slot);
    co_return;
  }
  context.leader = *decision.leader;
  if (context.leader == own_key) {
    auto lead = leader_backup_vote(engine, slot, std::move(proposal), context, services);
    co_await std::move(lead);
    co_return;
  }
  VLOG_INFO(kEngineLogTarget, "[MULTI-NODE MODE] Slot {} - Non-leader; checking for proposal to vote on", slot);
  auto follow = multi_node_vote(engine, slot, context, services);
  co_await std::move(follow);
}

runtime::Task<void> leader_backup_vote(VornicBft& engine, std::uint64_t slot, std::optional<blockchain::Block> proposal,
                                       const AutoVoteContext& context, const AutoVoteServices& services) {
  VLOG_DEBUG(kEngineLogTarget, "[FLASH-VOTE CHECK] We are leader for slot {}, checking if Flash-Vote already occurred...",
             slot);
  {
    auto pool = co_await engine.vote_pool.read();
    auto it = pool->find(slot);
    if (it != pool->end() && holds_own_vote(engine, it->second)) {
      VLOG_DEBUG(kEngineLogTarget, "[FLASH-VOTE] Vote already detected for slot {}, skipping backup vote logic", slot);
      co_return;
    }
  }
  VLOG_DEBUG(kEngineLogTarget, "[LEADER BACKUP VOTE] Slot {} - Flash-Vote not yet seen, proceeding with backup vote logic",
            slot);
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 2: About to acquire PROPOSED_BLOCKS lock");

  if (!proposal) {
    for (int attempt = 1; attempt <= LEADER_PROPOSAL_ATTEMPTS && !proposal; ++attempt) {
      {
        auto proposed = co_await storage::PROPOSED_BLOCKS().read();
        auto it = proposed->find(slot);
        if (it != proposed->end() && !it->second.empty()) proposal = it->second.front();
      }
      if (proposal) {
        VLOG_DEBUG(kEngineLogTarget, "[LEADER VOTE] Found proposed block for slot {} on attempt {}", slot, attempt);
        break;
      }
      if (attempt % 2 == 0) {
        VLOG_DEBUG(kEngineLogTarget, "[LEADER VOTE] Waiting for proposal for slot {} (attempt {}/4)...", slot, attempt);
      }
      co_await runtime::sleep(LEADER_PROPOSAL_RETRY_PAUSE);
    }
    if (!proposal) {
      VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 24b: No proposed_block found for slot {} after retries", slot);
      VLOG_DEBUG(kEngineLogTarget, "[LEADER VOTE] Proposal not yet available for slot {} (gave up)", slot);
      co_return;
    }
  }
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 4: Found proposed_block for slot {}, hash: {}", slot, proposal->hash);

  const Hash32 hash32 = auto_vote_hash32(proposal->hash, HashRole::block);
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 6: Block hash processed");
  const Hash32 parent32 = auto_vote_hash32(proposal->parent_hash, HashRole::parent);
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 8: Parent hash processed");
  if (hash32 == Hash32{}) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 9: Block hash is zero, abstaining");
    VLOG_WARN(kEngineLogTarget, "[LEADER VOTE] Proposal for slot {} has zero hash; abstaining", slot);
    co_return;
  }

  auto readiness = services.vote_ready ? services.vote_ready(engine, slot, proposal->hash)
                                       : reverify_live_vote(engine, proposal->hash, slot);
  const bool ready = co_await std::move(readiness);
  if (!ready) {
    VLOG_WARN(kEngineLogTarget,
              "[LEADER VOTE] Refusing vote for slot {} hash {} until the proposed block body is local and "
              "parent-canonical",
              slot, hash_prefix(proposal->hash, 12));
    co_return;
  }
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 10: Block hash is valid, creating SignedVote");
  const bool ancestry_ok = co_await check_vote_ancestry(engine, hash32, parent32, slot);
  if (!ancestry_ok) co_return;
  auto opening = open_own_vote(engine, slot, hash32);
  const auto pass = co_await std::move(opening);
  if (!pass) co_return;
  {
    auto sync = sync_tower_root(engine);
    co_await std::move(sync);
  }

  std::uint64_t lockout = 0;
  {
    auto tower = co_await engine.tower.write();
    const std::size_t depth = tower->depth();
    if (tower->surge_mode) {
      VLOG_INFO(kEngineLogTarget, "[VORNIC] Leader voting in SURGE MODE for slot {} (catch-up)", slot);
    }
    auto checked = tower->tower_check_vote(slot, hash32, parent32, fork_choice_migration_authorizer());
    if (!checked) {
      const auto counters = tower_counter_view(*tower);
      VLOG_WARN(kEngineLogTarget, "[VORNIC] Leader vote rejected: {} | Stats: votes={}, resets={}, recoveries={}",
                checked.error(), counters.votes, counters.resets, counters.recoveries);
      co_return;
    }
    lockout = *checked;
    VLOG_DEBUG(kEngineLogTarget, "[VORNIC] Vote accepted for slot {} (lockout={}, depth={})", slot, lockout, depth);
  }

  const SignedVote vote = new_signed_vote(slot, hash32, parent32, lockout, *engine.own_validator_key, true);
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 11: SignedVote created successfully");
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 12: About to acquire vote_pool.write() lock");
  const std::string& own_id = context.own_id;
  auto commit = commit_own_vote(engine, vote, [slot, &own_id](bool appended, std::size_t votes_in_slot) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 13: Got vote_pool lock, checking for duplicates");
    if (!appended) {
      VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 14: Got slot_votes entry (current count: {})", votes_in_slot);
      VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 17: Duplicate vote detected, skipping");
      VLOG_INFO(kEngineLogTarget, "[LEADER VOTE] Already voted for slot {}, skipping duplicate | Validator: {}", slot,
                own_id);
      return;
    }
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 14: Got slot_votes entry (current count: {})", votes_in_slot - 1);
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 15: No duplicate found, adding vote");
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 16: Vote added, should_broadcast=true");
    VLOG_DEBUG(kEngineLogTarget, "[LEADER VOTE] Added vote for our proposed block in slot {}, total votes: {} | Validator: {}",
              slot, votes_in_slot, own_id);
  });
  const OwnVoteCommit committed = co_await std::move(commit);
  const bool appended = committed.outcome != OwnVoteOutcome::already_voted;
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 18: Released vote_pool lock, should_broadcast={}", appended);
  if (committed.outcome != OwnVoteOutcome::persisted) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 23: should_broadcast=false, not broadcasting");
    co_return;
  }

  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 19: About to broadcast vote");
  VoteBroadcast broadcast = services.broadcast ? *services.broadcast : own_vote_broadcast();
  if (broadcast) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 20: Got gossip network, spawning broadcast_vote task");
    spawn_engine_task(engine, leader_vote_broadcast_task(std::move(broadcast), vote, slot));
  } else {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 22: Gossip network not available (test mode)");
    VLOG_DEBUG(kEngineLogTarget,
               "[BROADCAST-SKIP] Gossip not initialized (test mode) - skipping leader vote broadcast for slot {}", slot);
  }
}

runtime::Task<void> multi_node_vote(VornicBft& engine, std::uint64_t slot, const AutoVoteContext& context,
                                    const AutoVoteServices& services) {
  // 1. The slot's block.
  std::optional<blockchain::Block> block;
  for (int attempt = 1; attempt <= FOLLOWER_PROPOSAL_ATTEMPTS && !block; ++attempt) {
    {
      auto proposals = co_await engine.proposals.read();
      if (auto it = proposals->find(slot); it != proposals->end()) block = it->second;
    }
    if (!block) {
      if (auto proposed = storage::PROPOSED_BLOCKS().try_read()) {
        auto it = (*proposed)->find(slot);
        if (it != (*proposed)->end() && !it->second.empty()) {
          block = it->second.front();
          VLOG_INFO(kEngineLogTarget, "[FALLBACK] Found proposal for slot {} in PROPOSED_BLOCKS global", slot);
        }
      }
    }
    if (block || attempt == FOLLOWER_PROPOSAL_ATTEMPTS) break;
    if (attempt % 2 == 0) {
      VLOG_DEBUG(kEngineLogTarget, "[MULTI-NODE VOTE] Waiting for proposal for slot {} (attempt {}/4)...", slot, attempt);
    }
    co_await runtime::sleep(LEADER_PROPOSAL_RETRY_PAUSE);
  }
  if (!block) {
    VLOG_DEBUG(kEngineLogTarget,
               "[MULTI-NODE VOTE] No known block for slot {}; abstaining (waiting for proposal/shreds; will auto-vote on "
               "arrival)",
               slot);
    co_return;
  }

  // 2. The leader, only when it is not the scheduled one.
  const std::string scheduled = util::base58_encode(ByteView(context.leader.data(), context.leader.size()));
  if (block->leader_pubkey != scheduled) {
    const auto leader_key = parse_validator_id(block->leader_pubkey);
    if (!leader_key) {
      VLOG_WARN(kEngineLogTarget, "LEADER MISMATCH: Invalid leader pubkey format for slot {}, abstaining", slot);
      co_return;
    }
    bool known = false;
    {
      auto set = co_await engine.validator_set->read();
      for (const auto& v : set->validators) known = known || v.public_key == *leader_key;
    }
    if (!known) {
      VLOG_WARN(kEngineLogTarget, "LEADER MISMATCH: Refusing unknown leader proposal for slot {} (leader={} expected={})",
                slot, hash_prefix(block->leader_pubkey, 8), hash_prefix(scheduled, 8));
      co_return;
    }
    auto fallback_check = check_proposal_leader(engine, block->leader_pubkey, scheduled, context.validators, slot);
    if (!co_await std::move(fallback_check)) {
      VLOG_WARN(kEngineLogTarget,
                "LEADER MISMATCH: Rejecting vote on non-leader proposal for slot {} (leader={} expected={})", slot,
                hash_prefix(block->leader_pubkey, 8), hash_prefix(scheduled, 8));
      co_return;
    }
    VLOG_WARN(kEngineLogTarget, "LEADER FALLBACK-VOTE: Slot {} leader {} != scheduled {}; voting as liveness fallback",
              slot, hash_prefix(block->leader_pubkey, 8), hash_prefix(scheduled, 8));
  }

  // 3-5. Hashes and catch-up ownership.
  if (block->hash.empty()) {
    VLOG_WARN(kEngineLogTarget, "[MULTI-NODE VOTE] Known proposal for slot {} has empty hash; abstaining", slot);
    co_return;
  }
  const Hash32 hash32 = follower_path_hash32(block->hash);
  const Hash32 parent32 = follower_path_hash32(block->parent_hash);
  if (hash32 == Hash32{}) {
    VLOG_WARN(kEngineLogTarget, "[MULTI-NODE VOTE] Proposal for slot {} has zero hash; abstaining", slot);
    co_return;
  }
  if (catch_up_owns_live_votes()) {
    VLOG_DEBUG(kEngineLogTarget,
               "[CATCH-UP OWNERSHIP] Abstaining from live proposal slot {} while canonical replay is behind", slot);
    co_return;
  }

  // 6. A header-only proposal: fetch its body, abstain unless header-only votes are allowed.
  if (blockchain::block_body_is_empty(*block)) {
    if (claim_body_fetch(block->hash)) {
      VLOG_WARN(kEngineLogTarget, "[MULTI-NODE VOTE] Header-only proposal for slot {}. Requesting full block {}...", slot,
                hash_prefix(block->hash, 8));
      if (services.start_body_fetches) {
        services.start_body_fetches(engine, block->hash, slot);
      } else {
        request_block_via_gossip(engine, block->hash);
        if (!immediate_http_body_fetch_disabled() && live_vote_http_fetch_allowed(slot)) {
          spawn_engine_task(engine, multi_node_vote_body_pull(block->hash, slot));
        }
      }
    } else {
      VLOG_DEBUG(kEngineLogTarget,
                 "[MULTI-NODE VOTE] body fetch for slot {} hash {} already in flight; duplicate proposal arrival ignored",
                 slot, hash_prefix(block->hash, 8));
    }
    if (!util::env_flag_enabled("VELTA_ALLOW_HEADER_ONLY_VOTES")) {
      VLOG_WARN(kEngineLogTarget,
                "[MULTI-NODE VOTE] Abstaining from header-only proposal at slot {} until full body is fetched", slot);
      co_return;
    }
  }

  // 7. Vote readiness.
  auto readiness = services.vote_ready ? services.vote_ready(engine, slot, block->hash)
                                       : reverify_live_vote(engine, block->hash, slot);
  if (!co_await std::move(readiness)) {
    VLOG_WARN(kEngineLogTarget,
              "[MULTI-NODE VOTE] Refusing vote for slot {} hash {} until the full block body is local and "
              "parent-canonical",
              slot, hash_prefix(block->hash, 12));
    co_return;
  }

  // 8. The optional pre-vote execution check.
  if (!co_await follower_soft_verify(engine, slot, *block, services)) co_return;

  // 9-10. Ancestry and the tower.
  const bool ancestry_ok = co_await check_vote_ancestry(engine, hash32, parent32, slot);
  if (!ancestry_ok) co_return;
  auto opening = open_own_vote(engine, slot, hash32);
  const auto pass = co_await std::move(opening);
  if (!pass) co_return;
  std::uint64_t lockout = 0;
  {
    auto tower = co_await engine.tower.write();
    const std::size_t depth = tower->depth();
    if (tower->surge_mode) {
      VLOG_INFO(kEngineLogTarget, "[VORNIC] Follower voting in SURGE MODE for slot {} (catch-up)", slot);
    }
    auto checked = tower->tower_check_vote(slot, hash32, parent32, fork_choice_migration_authorizer());
    if (!checked) {
      warn_follower_vote_rejected(checked.error(), tower_counter_view(*tower));
      co_return;
    }
    lockout = *checked;
    VLOG_DEBUG(kEngineLogTarget, "[VORNIC] Follower vote accepted for slot {} (lockout={}, depth={})", slot, lockout,
               depth);
  }

  // 11-13. Sign, pool and persist as one step.
  const SignedVote vote = new_signed_vote(slot, hash32, parent32, lockout, *engine.own_validator_key, true);
  const std::string& own_id = context.own_id;
  auto commit = commit_own_vote(engine, vote, [slot, &own_id](bool appended, std::size_t votes_in_slot) {
    if (!appended) {
      VLOG_INFO(kEngineLogTarget, "[MULTI-NODE VOTE] Already voted for slot {}, skipping duplicate | Validator: {}", slot,
                own_id);
      return;
    }
    VLOG_INFO(kEngineLogTarget, "[MULTI-NODE VOTE] Added our vote for slot {}, total votes: {} | Validator: {}", slot,
              votes_in_slot, own_id);
  });
  const OwnVoteCommit committed = co_await std::move(commit);
  if (committed.outcome != OwnVoteOutcome::persisted) co_return;

  // 14. Broadcast the durable vote.
  VoteBroadcast broadcast = services.broadcast ? *services.broadcast : own_vote_broadcast();
  if (broadcast) {
    spawn_engine_task(engine, follower_vote_broadcast_task(std::move(broadcast), vote, slot));
  } else {
    VLOG_DEBUG(kEngineLogTarget,
               "[BROADCAST-SKIP] Gossip not initialized (test mode) - skipping multi-node vote broadcast for slot {}",
               slot);
  }
}

}  // namespace velta::vornic
