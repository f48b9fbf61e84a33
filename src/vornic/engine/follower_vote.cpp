#include "vornic/engine/follower_vote.hpp"

#include <unordered_map>
#include <vector>

#include "blockchain/block_predicates.hpp"
#include "blockchain/finality/turbo_finality.hpp"
#include "blockchain/state/chain_state.hpp"
#include "crypto/ed25519.hpp"
#include "node/node_id.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/vote_admission.hpp"
#include "vornic/engine/vote_ancestry.hpp"
#include "vornic/engine/vote_path_guards.hpp"
#include "vornic/leader.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

// A walk from the tip ends (without an answer) at genesis, at a missing or null parent.
const blockchain::Block* follower_walk_next(const std::unordered_map<std::string, const blockchain::Block*>& index,
                                            const blockchain::Block& block) {
  if (block.index == 0 || blockchain::is_null_parent_hash(block.previous_hash)) return nullptr;
  auto it = index.find(block.previous_hash);
  return it == index.end() ? nullptr : it->second;
}

// The engine under a BFT read guard: its fields carry their own locks.
VornicBft& follower_engine(const runtime::ReadGuard<VornicBft>& guard) { return const_cast<VornicBft&>(*guard); }

// The BLS turbo vote of the node's own vote, signed on the blocking pool.
runtime::Task<blockchain::TurboVote> follower_turbo_vote(std::shared_ptr<const crypto::KeyPair> key, std::uint64_t slot,
                                                         Hash32 hash32, Hash32 parent32) {
  auto sign = [key, slot, hash32, parent32] {
    const auto seed = key->seed();
    const blockchain::BlsKeypair bls = blockchain::derive_bls_key(seed.span());
    Hash32 voter;
    std::copy(key->public_key.begin(), key->public_key.end(), voter.begin());
    return blockchain::create_turbo_vote(slot, hash32, parent32, slot / blockchain::kTurboSlotsPerEpoch, voter, bls, 1);
  };
  co_return co_await runtime::run_blocking(std::move(sign));
}

Hash32 follower_hash32(const std::string& text) {
  Hash32 out{};
  if (!util::hex_decode_into(text, out)) out = Hash32{};
  return out;
}

}  // namespace

runtime::Task<bool> follower_vote_chain_check(const std::string& hash, std::uint64_t slot) {
  auto state = blockchain::global_blockchain_state();
  if (hash.empty() || !state) co_return false;
  std::vector<blockchain::Block> chain;
  {
    auto guard = co_await runtime::read_lock_with_timeout(*state, FOLLOWER_CHAIN_LOCK_TIMEOUT);
    if (!guard) {
      VLOG_DEBUG(kEngineLogTarget, "[FOLLOWER AUTO-VOTE] blockchain read timed out while checking slot {} hash {}",
                 slot, hash_prefix(hash, 8));
      co_return false;
    }
    chain = blockchain::chain_lineage_copy(**guard);
  }
  if (chain.empty()) co_return false;
  std::unordered_map<std::string, const blockchain::Block*> index;
  index.reserve(chain.size());
  for (const auto& block : chain) index.insert_or_assign(block.hash, &block);
  const blockchain::Block& tip = chain.back();

  auto proof = vote_execution_proofs().lookup(hash);
  if (proof && proof->slot == slot && !proof->parent.empty()) {
    if (proof->parent == tip.hash) co_return true;
    const blockchain::Block* cursor = &tip;
    for (std::size_t step = 0; cursor != nullptr && step < FOLLOWER_CHAIN_MAX_WALK; ++step) {
      if (cursor->is_snapshot_stub) co_return false;
      if (cursor->hash == proof->parent) co_return true;
      cursor = follower_walk_next(index, *cursor);
    }
  }

  if (tip.slot < slot) co_return false;
  const blockchain::Block* cursor = &tip;
  for (std::size_t step = 0; cursor != nullptr && step < FOLLOWER_CHAIN_MAX_WALK; ++step) {
    if (cursor->is_snapshot_stub) co_return false;
    if (cursor->slot == slot && cursor->hash == hash) co_return true;
    if (cursor->slot < slot) co_return false;
    cursor = follower_walk_next(index, *cursor);
  }
  co_return false;
}

void follower_vote_hold(const Ed25519PublicKeyBytes& public_key, std::uint64_t slot) {
  const std::string key = util::base58_encode(public_key);
  VLOG_INFO(kEngineLogTarget,
            "[VOTE HOLD] Follower vote suppressed for {} at slot {}: stake=0. Sync/API/gossip remain active; voting "
            "starts only after stake registration.",
            hash_prefix(key, 12), slot);
}

bool is_vote_from_node_id(const std::string& node_id, const SignedVote& vote) {
  return util::base58_encode(vote.validator) == node_id;
}

runtime::Task<FollowerVoteOutcome> follower_auto_vote(EngineHandle handle, std::string hash, std::string parent_hash,
                                                      std::uint64_t slot) {
  FollowerVoteOutcome outcome;
  const std::string node_id = node::get_node_id();
  if (!own_vote_gate_open()) {
    VLOG_THROTTLED(util::log::Level::info, kEngineLogTarget, "follower_auto_vote_hold_non_voting_runtime",
                   FOLLOWER_HOLD_LOG_WINDOW,
                   "[VOTE HOLD] Follower vote suppressed for {} at slot {}: local runtime is non-voting. "
                   "Sync/API/gossip remain active.",
                   hash_prefix(node_id, 12), slot);
    co_return outcome;
  }
  Ed25519PublicKeyBytes own_key{};
  {
    auto guard = co_await handle->read();
    VornicBft& engine = follower_engine(guard);
    if (!engine.own_validator_key) co_return outcome;
    own_key = engine.own_validator_key->public_key;
    auto lookup = lookup_validator_stake(engine, own_key);
    const std::uint64_t stake = co_await std::move(lookup);
    if (stake == 0) {
      util::throttled_log("follower_auto_vote_hold_no_stake", FOLLOWER_HOLD_LOG_WINDOW,
                          [&](std::string_view) { follower_vote_hold(own_key, slot); });
      co_return outcome;
    }
  }
  auto chain_check_call = follower_vote_chain_check(hash, slot);
  const bool materialized = co_await std::move(chain_check_call);
  if (!materialized) {
    VLOG_WARN(kEngineLogTarget,
              "[FOLLOWER AUTO-VOTE] Refusing vote for slot {} hash {}: block is not local canonical/materialized yet", slot,
              hash_prefix(hash, 12));
    co_return outcome;
  }

  bool is_leader = false;
  std::string scheduled;
  bool own_vote_seen = false;
  bool voted_at_or_after = false;
  std::optional<std::string> block_leader;
  {
    auto guard = co_await handle->read();
    VornicBft& engine = follower_engine(guard);
    std::vector<genesis::ValidatorInfo> validators;
    {
      auto set = co_await engine.validator_set->read();
      validators = set->validators;
    }
    const LeaderDecision decision = select_leader_for_slot(slot, validators, own_key);
    is_leader = decision.leader && *decision.leader == own_key;
    if (decision.leader) scheduled = util::base58_encode(*decision.leader);
    {
      auto pool = co_await engine.vote_pool.read();
      if (auto it = pool->find(slot); it != pool->end()) {
        for (const auto& vote : it->second) own_vote_seen = own_vote_seen || is_vote_from_node_id(node_id, vote);
      }
    }
    {
      auto tower = co_await engine.tower.read();
      voted_at_or_after = tower->last_vote_slot >= slot;
    }
    {
      auto proposals = co_await engine.proposals.read();
      if (auto it = proposals->find(slot); it != proposals->end()) block_leader = it->second.leader_pubkey;
    }
  }
  if (!block_leader) co_return outcome;
  if (!scheduled.empty() && scheduled != *block_leader) {
    if (consensus_safety_switch("VELTA_ALLOW_UNSCHEDULED_LEADER") || util::recovery_mode_active()) {
      VLOG_WARN(kEngineLogTarget,
                "[LEADER RECOVERY-VOTE] Explicit override allows vote on slot {} despite leader mismatch "
                "(block_leader={} scheduled={})",
                slot, hash_prefix(*block_leader, 8), hash_prefix(scheduled, 8));
    } else {
      VLOG_WARN(kEngineLogTarget, "[LEADER MISMATCH] Rejecting vote for slot {}: block leader {} != scheduled {}", slot,
                hash_prefix(*block_leader, 8), hash_prefix(scheduled, 8));
      co_return outcome;
    }
  }
  if (is_leader) {
    outcome.is_leader = true;
    co_return outcome;
  }
  if (own_vote_seen) {
    outcome.already_voted = true;
    co_return outcome;
  }
  if (voted_at_or_after) {
    VLOG_DEBUG(kEngineLogTarget, "[FOLLOWER AUTO-VOTE] Already voted at/after slot {} - skipping stale replay", slot);
    outcome.already_voted = true;
    co_return outcome;
  }
  const Hash32 hash32 = follower_hash32(hash);
  if (hash32 == Hash32{}) {
    VLOG_WARN(kEngineLogTarget, "[FOLLOWER AUTO-VOTE] Invalid/zero block hash for slot {}", slot);
    co_return outcome;
  }
  const Hash32 parent32 = follower_hash32(parent_hash);

  auto guard = co_await handle->read();
  VornicBft& engine = follower_engine(guard);
  auto opening = open_own_vote(engine, slot, hash32);
  const auto pass = co_await std::move(opening);
  if (!pass) co_return outcome;
  auto tower_check = tower_check_own_vote(engine, slot, hash32, parent32);
  const Result<std::uint64_t> checked = co_await std::move(tower_check);
  if (!checked) {
    VLOG_WARN(kEngineLogTarget, "[FOLLOWER AUTO-VOTE] Tower rejected vote for slot {}: {}", slot, checked.error());
    co_return outcome;
  }
  const std::uint64_t lockout = *checked;
  auto vote_ancestry_call = check_vote_ancestry(engine, hash32, parent32, slot);
  const bool ancestry = co_await std::move(vote_ancestry_call);
  if (!ancestry) co_return outcome;
  SignedVote vote = new_signed_vote(slot, hash32, parent32, lockout, *engine.own_validator_key, true);
  auto turbo_signing = follower_turbo_vote(engine.own_validator_key, slot, hash32, parent32);
  blockchain::TurboVote turbo = co_await std::move(turbo_signing);
  vote.bls_signature = Bytes(turbo.bls_signature.begin(), turbo.bls_signature.end());
  vote.bls_pubkey = Bytes(turbo.bls_pubkey.bytes.begin(), turbo.bls_pubkey.bytes.end());
  const auto binding = crypto::ed25519_sign(*engine.own_validator_key, turbo.bls_pubkey.bytes);
  vote.bls_pubkey_sig = Bytes(binding.begin(), binding.end());
  if (auto turbo_engine = blockchain::get_turbo_finality()) {
    spawn_engine_task(engine, blockchain::own_turbo_vote_task(std::move(turbo), std::move(turbo_engine)));
  }
  {
    auto pool = co_await engine.vote_pool.read();
    if (auto it = pool->find(slot); it != pool->end()) {
      for (const auto& held : it->second) {
        if (held.validator == vote.validator) {
          outcome.already_voted = true;
          co_return outcome;
        }
      }
    }
  }
  outcome.vote = std::move(vote);
  outcome.voted = true;
  co_return outcome;
}

}  // namespace velta::vornic
