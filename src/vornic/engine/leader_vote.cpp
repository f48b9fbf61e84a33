#include "vornic/engine/leader_vote.hpp"

#include "network/singletons.hpp"
#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/tower_persistence.hpp"
#include "vornic/engine/vote_ancestry.hpp"

namespace velta::vornic {
namespace {

// The leader vote goes out through the vote paths' one gossip send; while none is installed
// (no gossip transport yet) nothing is sent.
runtime::Task<void> leader_vote_gossip_send(SignedVote vote) {
  const VoteBroadcast broadcast = own_vote_broadcast();
  if (!broadcast) co_return;
  auto sending = broadcast(std::move(vote));
  co_await std::move(sending);
}

}  // namespace

runtime::Task<void> create_leader_vote_for_block(VornicBft& engine, std::uint64_t slot, Hash32 block_hash,
                                                 Hash32 parent_hash) {
  VLOG_DEBUG(kEngineLogTarget, "[VOTE TRACE] create_leader_vote_for_block ENTER slot={} hash={}", slot,
            util::hex_encode(ByteView(block_hash.data(), 8)));
  if (!engine.own_validator_key) co_return;
  VLOG_DEBUG(kEngineLogTarget, "[VOTE TRACE] Acquiring vote_pool read lock for slot {}", slot);
  {
    auto pool = co_await runtime::read_lock_with_timeout(engine.vote_pool, LEADER_VOTE_POOL_READ_TIMEOUT);
    if (!pool) {
      VLOG_ERROR(kEngineLogTarget, "[VOTE TRACE] vote_pool.read() timed out after 3000ms for slot {} - skipping", slot);
      co_return;
    }
    VLOG_DEBUG(kEngineLogTarget, "[VOTE TRACE] Got vote_pool read lock for slot {}", slot);
    if (auto it = (*pool)->find(slot); it != (*pool)->end() && holds_own_vote(engine, it->second)) {
      VLOG_DEBUG(kEngineLogTarget, "[LEADER VOTE SKIP] Already voted for slot {}, skipping duplicate attempt", slot);
      co_return;
    }
  }
  VLOG_DEBUG(kEngineLogTarget, "[VOTE TRACE] Passed duplicate check for slot {}", slot);

  const bool descends = co_await check_vote_ancestry(engine, block_hash, parent_hash, slot);
  if (!descends) co_return;
  auto opening = open_own_vote(engine, slot, block_hash);
  const auto pass = co_await std::move(opening);
  if (!pass) co_return;
  co_await sync_tower_root(engine);

  std::uint64_t lockout = 0;
  VLOG_DEBUG(kEngineLogTarget, "[VOTE TRACE] Acquiring tower write lock for slot {}", slot);
  {
    auto tower = co_await engine.tower.write();
    VLOG_DEBUG(kEngineLogTarget, "[VOTE TRACE] Got tower write lock for slot {}", slot);
    const std::size_t depth = tower->depth();
    if (tower->surge_mode) VLOG_INFO(kEngineLogTarget, "[VORNIC] Voting in SURGE MODE for slot {} (rapid catch-up)", slot);
    auto granted = tower->tower_check_vote(slot, block_hash, parent_hash, fork_choice_migration_authorizer());
    if (!granted) {
      VLOG_WARN(kEngineLogTarget, "[VORNIC] Leader vote rejected: {} (tower depth={})", granted.error(), depth);
      co_return;
    }
    lockout = *granted;
    VLOG_INFO(kEngineLogTarget, "[VORNIC] Leader vote accepted for slot {} (lockout={}, depth={})", slot, lockout, depth);
  }
  VLOG_INFO(kEngineLogTarget, "[VOTE TRACE] Tower check passed, lockout={}", lockout);

  const SignedVote vote = new_signed_vote(slot, block_hash, parent_hash, lockout, *engine.own_validator_key, true);
  VLOG_INFO(kEngineLogTarget, "[VOTE TRACE] Created SignedVote for slot {}", slot);
  const std::string validator = util::base58_encode(vote.validator);
  VLOG_INFO(kEngineLogTarget, "[VOTE TRACE] Acquiring vote_pool write lock for slot {}", slot);
  bool should_broadcast = false;
  auto report = [slot, &validator, &should_broadcast](bool appended, std::size_t votes_in_slot) {
    VLOG_INFO(kEngineLogTarget, "[VOTE TRACE] Got vote_pool write lock for slot {}", slot);
    if (appended) {
      should_broadcast = true;
      VLOG_INFO(kEngineLogTarget,
                "[LEADER AUTO-VOTE] Created vote for our proposed block in slot {}, total votes: {} | Validator: {}", slot,
                votes_in_slot, validator);
    } else {
      VLOG_INFO(kEngineLogTarget, "[LEADER AUTO-VOTE] Already voted for slot {}, skipping duplicate | Validator: {}",
                slot, validator);
    }
    VLOG_INFO(kEngineLogTarget, "[VOTE TRACE] should_broadcast={} for slot {}", should_broadcast, slot);
  };
  auto commit = commit_own_vote(engine, vote, report);
  const OwnVoteCommit committed = co_await std::move(commit);
  if (committed.outcome != OwnVoteOutcome::persisted) co_return;

  VLOG_INFO(kEngineLogTarget, "[VOTE TRACE] Attempting to get gossip network for slot {}", slot);
  if (!network::try_get_gossip_network()) {
    VLOG_INFO(kEngineLogTarget,
              "[BROADCAST-SKIP] Gossip not initialized (test mode) - skipping leader auto-vote broadcast for slot {}", slot);
    co_return;
  }
  VLOG_INFO(kEngineLogTarget, "[VOTE TRACE] Got gossip, calling broadcast_vote for slot {}", slot);
  auto send = runtime::with_timeout(leader_vote_gossip_send(vote), LEADER_VOTE_BROADCAST_TIMEOUT);
  auto sent = co_await std::move(send);
  if (sent) {
    VLOG_INFO(kEngineLogTarget, "[BROADCAST] Successfully sent our leader auto-vote for slot {} to peers", slot);
  } else {
    VLOG_ERROR(kEngineLogTarget, "[BROADCAST] Timeout sending leader auto-vote for slot {} - will retry later", slot);
  }
}

runtime::Task<void> self_vote_hook(EngineHandle engine, std::uint64_t slot, Hash32 block_hash, Hash32 parent_hash) {
  if (!engine) co_return;
  auto guard = co_await engine->read();
  auto run = create_leader_vote_for_block(const_cast<VornicBft&>(*guard), slot, block_hash, parent_hash);
  co_await std::move(run);
  VLOG_DEBUG(kEngineLogTarget, "[SELF-VOTE HOOK] Created vote for slot {}", slot);
  VLOG_DEBUG(kEngineLogTarget, "[SELF-VOTE HOOK] Executed immediate self-vote for slot {}", slot);
}

runtime::Task<bool> convergence_vote(VornicBft&, const StakeDenominator&, std::uint64_t) { co_return false; }

}  // namespace velta::vornic
