#include "vornic/engine/vote_tasks.hpp"

#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/validator_set_manager.hpp"

namespace velta::vornic {
namespace {

// True when the broadcast finished within the limit (false also without a network).
runtime::Task<bool> vote_tasks_timed_broadcast(const VoteBroadcast& network, SignedVote vote) {
  runtime::Task<void> send = network(std::move(vote));
  auto outcome = co_await runtime::with_timeout(std::move(send), kVoteBroadcastTimeout);
  co_return outcome.has_value();
}

}  // namespace

runtime::Task<void> leader_vote_broadcast_task(VoteBroadcast network, SignedVote vote, std::uint64_t slot) {
  if (!network) co_return;
  const bool sent = co_await vote_tasks_timed_broadcast(network, std::move(vote));
  if (!sent) {
    VLOG_WARN(kEngineLogTarget, "[BROADCAST] Leader backup-vote broadcast timed out for slot {}", slot);
    co_return;
  }
  VLOG_DEBUG(kEngineLogTarget, "[VOTE DEBUG] Step 21: broadcast_vote completed");
  VLOG_INFO(kEngineLogTarget, "[BROADCAST] Sent our leader vote for slot {} to peers", slot);
}

runtime::Task<void> follower_vote_broadcast_task(VoteBroadcast network, SignedVote vote, std::uint64_t slot) {
  if (!network) co_return;
  const bool sent = co_await vote_tasks_timed_broadcast(network, std::move(vote));
  if (!sent) {
    VLOG_WARN(kEngineLogTarget, "[BROADCAST] Follower vote broadcast timed out for slot {}", slot);
    co_return;
  }
  VLOG_INFO(kEngineLogTarget, "[BROADCAST] Sent our multi-node vote for slot {} to peers", slot);
}

runtime::Task<void> gossip_broadcast_task(GossipBroadcast network, network::GossipMessage message) {
  if (!network) co_return;
  runtime::Task<void> send = network(std::move(message));
  co_await std::move(send);
}

runtime::Task<Status> credit_vote_with_transient_manager(std::shared_ptr<storage::Database> db, std::string block_hash,
                                                         std::string voter_id, std::uint64_t slot, std::uint64_t now_secs) {
  (void)db, (void)block_hash, (void)voter_id, (void)slot, (void)now_secs;
  co_return Status{};
}

runtime::Task<void> vote_credit_task(std::string block_hash, std::uint64_t slot, Ed25519PublicKeyBytes voter,
                                     std::shared_ptr<storage::Database> db) {
  auto manager = get_validator_set_manager();
  if (manager && !manager->has_quellon_manager()) co_return;
  std::string voter_id = util::base58_encode(voter);
  const std::uint64_t now = util::unix_seconds();
  if (manager) {
    (void)co_await manager->credit_validator_vote(std::move(block_hash), std::move(voter_id), slot, now);
  } else {
    (void)co_await credit_vote_with_transient_manager(std::move(db), std::move(block_hash), std::move(voter_id), slot,
                                                      now);
  }
}

}  // namespace velta::vornic
