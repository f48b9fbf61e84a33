#pragma once
// The first steps of a broadcast: the consensus egress filter (only a staked validator emits
// consensus traffic), the vote announcement line, and the UDP gossip switch.

#include <cstddef>
#include <string_view>

#include "network/gossip_message.hpp"
#include "network/gossip_network.hpp"
#include "runtime/task.hpp"

namespace velta::network {

inline constexpr const char* kEgressBlockThrottleKey = "non_staked_consensus_egress_block";
inline constexpr std::chrono::seconds kEgressBlockThrottleWindow{10};

// VELTA_ALLOW_UDP_GOSSIP, read at each call: false only for exactly "false", "FALSE", "no",
// "NO" or "0".
bool udp_gossip_allowed();

// True when this process may emit consensus traffic: the node role is "validator" (any ASCII
// case) and this node's stake (its directory record's, else the static table's) is not 0 and
// reaches the minimum validator stake.
runtime::Task<bool> consensus_egress_allowed(const GossipStakeView& view);

// The first check of a broadcast for a consensus kind: true when the message goes on; a blocked
// message is logged through the throttle.
runtime::Task<bool> pass_consensus_egress(const GossipStakeView& view, std::size_t kind);

// The info line that announces a vote's broadcast.
void announce_vote_broadcast(const vornic::VoteMessage& vote);

}  // namespace velta::network
