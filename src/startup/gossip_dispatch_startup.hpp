#pragma once
// The node's inbound gossip dispatch: its services over the running node's handles, the
// dispatcher that the UDP receive loop hands messages to, and the handler of gossip on QUIC
// bi-streams.
#include <functional>
#include <memory>
#include <string>

#include "network/gossip_dispatch.hpp"
#include "network/quic_gossip.hpp"
#include "runtime/task.hpp"

namespace velta::network {
class PeerManager;
}

namespace velta::startup {

// What the node's dispatch is built over.
struct GossipDispatchBindings {
  std::shared_ptr<network::PeerManager> peer_manager;
  std::string node_id;
  std::string own_key_text;
  std::function<bool(runtime::Task<void>)> spawn;
};

// The services over the process-wide slot manager, engine, transaction pipeline, block
// request marks and gossip network. The proposed-block intake is handle_proposed_block_stand_in.
network::GossipDispatchServices node_gossip_dispatch_services(GossipDispatchBindings bindings);

// Builds the dispatcher and installs it for the UDP receive loop; the QUIC bi-stream handler
// over it.
std::shared_ptr<network::QuicGossipHandler> install_node_gossip_dispatch(GossipDispatchBindings bindings);

}  // namespace velta::startup
