#pragma once
// The gossip broadcast: one message to the peers of the installed gossip network, QUIC first
// with UDP as the fall-back.

#include "network/gossip_error.hpp"
#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

// STAND-IN until the broadcast fan-out exists: there is no peer to send to yet, so every send
// reports "No peers available for gossip broadcast".
runtime::Task<Result<void, GossipError>> broadcast_gossip(GossipMessage message);

}  // namespace velta::network
