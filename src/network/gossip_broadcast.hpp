#pragma once
// The gossip broadcast: the one egress path of the node's gossip traffic. The message passes
// the consensus egress filter and the de-duplication window, its targets come from the target
// cache, one signed envelope is built, the targets are filtered, ordered and cut to the fan-out,
// and one send task per target is started QUIC first, with UDP for the kinds that use it.
// Consensus messages that find no QUIC peer are queued. The call returns once the tasks are
// started; a join task tallies their results.

#include <chrono>
#include <memory>

#include "network/gossip_error.hpp"
#include "network/gossip_message.hpp"
#include "network/gossip_network.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

// A cached target list is reused while younger than this.
inline constexpr std::chrono::milliseconds kTargetCacheFreshFor{200};
// How long the target refresh waits for the transport's connection table.
inline constexpr std::chrono::milliseconds kTransportTableReadTimeout{50};

// Fails only with SerializationFailed (encoding or signing); nothing is sent then.
runtime::Task<Result<void, GossipError>> broadcast_gossip(std::shared_ptr<GossipNetworkGDP> network,
                                                          GossipMessage message);
// On the installed gossip network; NoPeersAvailable while none is installed.
runtime::Task<Result<void, GossipError>> broadcast_gossip(GossipMessage message);

}  // namespace velta::network
