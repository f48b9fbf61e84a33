#pragma once
// The small tasks the vote path starts and never waits for: the two timed vote broadcasts,
// the broadcast of a prepared gossip message and the credit of an admitted vote. They report
// only through log lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::storage {
class Database;
}

namespace velta::vornic {

inline constexpr auto kVoteBroadcastTimeout = std::chrono::seconds(2);

// The gossip network's sends as the tasks use them; an empty one stands for a node without
// a gossip network, and the task then sends nothing.
using VoteBroadcast = std::function<runtime::Task<void>(SignedVote)>;
using GossipBroadcast = std::function<runtime::Task<void>(network::GossipMessage)>;

// The leader's vote, raced against 2 s: "[BROADCAST] Leader backup-vote broadcast timed out
// for slot {}", or the debug step line and "[BROADCAST] Sent our leader vote for slot {} to peers".
runtime::Task<void> leader_vote_broadcast_task(VoteBroadcast network, SignedVote vote, std::uint64_t slot);
// The follower's vote, raced against 2 s: "[BROADCAST] Follower vote broadcast timed out for
// slot {}", or "[BROADCAST] Sent our multi-node vote for slot {} to peers".
runtime::Task<void> follower_vote_broadcast_task(VoteBroadcast network, SignedVote vote, std::uint64_t slot);
// Sends the message; its outcome is dropped without a log line.
runtime::Task<void> gossip_broadcast_task(GossipBroadcast network, network::GossipMessage message);

// Credits the voter's vote account through the installed validator-set manager's Quellon
// manager (nothing when it has none), or through a transient manager over `db` when no
// manager is installed. Failures are dropped.
runtime::Task<void> vote_credit_task(std::string block_hash, std::uint64_t slot, Ed25519PublicKeyBytes voter,
                                     std::shared_ptr<storage::Database> db);

// STAND-IN: a Quellon validator manager opened over the database for one credit; the credit
// does nothing yet.
runtime::Task<Status> credit_vote_with_transient_manager(std::shared_ptr<storage::Database> db, std::string block_hash,
                                                         std::string voter_id, std::uint64_t slot,
                                                         std::uint64_t now_secs);

}  // namespace velta::vornic
