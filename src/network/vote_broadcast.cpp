#include "network/vote_broadcast.hpp"

#include <memory>
#include <utility>

#include "network/gossip_broadcast.hpp"
#include "network/gossip_socket.hpp"
#include "node/node_id.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "validator/directory.hpp"

namespace velta::network {
namespace {

runtime::Task<std::optional<std::uint64_t>> vote_sender_listed_stake(std::string key) {
  auto manager = validator::get_validator_set_manager();
  if (!manager) co_return std::nullopt;
  auto guard = co_await manager->cached_set->read();
  for (const auto& v : guard->validators) {
    if (util::base58_encode(v.public_key) == key) co_return v.stake;
  }
  co_return std::nullopt;
}

}  // namespace

runtime::Task<void> broadcast_vote(const VoteBroadcastServices& services, vornic::SignedVote vote) {
  const std::string key = util::base58_encode(vote.validator);
  std::optional<std::uint64_t> stake;
  if (services.listed_stake) {
    auto listing = services.listed_stake(key);
    stake = co_await std::move(listing);
  } else {
    auto listing = vote_sender_listed_stake(key);
    stake = co_await std::move(listing);
  }
  if (!stake || staking::effective_stake(*stake) == 0) {
    util::ThrottleRegistry& throttle = services.throttle ? *services.throttle : util::throttle_registry();
    throttle.throttled_log(kVoteRefusalThrottleKey, kVoteRefusalLogWindow, [&](std::string_view) {
      VLOG_WARN(kNetworkLogTarget,
                "[VOTE-EMIT] Suppressed: this node has stake=0 and is not a voting validator. Register + stake (>= "
                "min_stake_threshold) to participate in consensus. slot={}",
                vote.slot);
    });
    co_return;
  }
  VLOG_INFO(kNetworkLogTarget, "[BROADCAST_VOTE] Broadcasting Vote via Gossip for slot {}", vote.slot);
  vornic::VoteMessage message = vornic::vote_message_from_signed_vote(vote);
  if (services.relay_vote_http) services.relay_vote_http(message);
  const std::string sender = services.own_id ? services.own_id() : node::get_node_id();
  GossipMessage gossip = new_gossip_message(sender, GossipMessageData(gossip::Vote{std::move(message)}));
  Result<void, GossipError> sent;
  if (services.broadcast) {
    auto sending = services.broadcast(std::move(gossip));
    sent = co_await std::move(sending);
  } else {
    auto sending = broadcast_gossip(std::move(gossip));
    sent = co_await std::move(sending);
  }
  if (sent) {
    VLOG_DEBUG(kNetworkLogTarget, "Broadcasted vote via gossip for slot {}", vote.slot);
  } else {
    VLOG_WARN(kNetworkLogTarget, "Failed to broadcast vote via gossip: {}", sent.error().debug_string());
  }
}

std::function<runtime::Task<void>(vornic::SignedVote)> vote_broadcast_sender(VoteBroadcastServices services) {
  auto shared = std::make_shared<const VoteBroadcastServices>(std::move(services));
  return [shared](vornic::SignedVote vote) -> runtime::Task<void> {
    auto sending = broadcast_vote(*shared, std::move(vote));
    co_await std::move(sending);
  };
}

}  // namespace velta::network
