#pragma once
// The send of this node's own votes: a vote of a validator the validator-set manager lists with
// at least the minimum stake is handed to the HTTP vote relay and gossiped as a Vote message;
// any other vote is dropped with one throttled warning per 30 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "network/gossip_error.hpp"
#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::util {
class ThrottleRegistry;
}

namespace velta::network {

inline constexpr auto kVoteRefusalLogWindow = std::chrono::seconds(30);
inline constexpr const char* kVoteRefusalThrottleKey = "vote_emit_blocked_no_stake";

// What the vote send reaches; unset members take the process-wide services.
struct VoteBroadcastServices {
  // The stake the validator-set manager lists for a base58 validator key; nullopt when no
  // manager is installed or the key is not listed.
  std::function<runtime::Task<std::optional<std::uint64_t>>(std::string key)> listed_stake;
  // Starts the HTTP vote relay in the background and returns at once; empty: no relay.
  std::function<void(vornic::VoteMessage)> relay_vote_http;
  std::function<runtime::Task<Result<void, GossipError>>(GossipMessage)> broadcast;  // broadcast_gossip
  std::function<std::string()> own_id;                                               // get_node_id
  util::ThrottleRegistry* throttle = nullptr;  // null: the process-wide registry
};

// Sends `vote` as described above; the outcome shows only in the log.
runtime::Task<void> broadcast_vote(const VoteBroadcastServices& services, vornic::SignedVote vote);

// broadcast_vote over `services` in the form the own-vote paths take.
std::function<runtime::Task<void>(vornic::SignedVote)> vote_broadcast_sender(VoteBroadcastServices services);

}  // namespace velta::network
