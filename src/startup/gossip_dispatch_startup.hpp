#pragma once
// The node's inbound gossip dispatch: its services over the running node's handles, the
// dispatcher that the UDP receive loop hands messages to, and the handler of gossip on QUIC
// bi-streams.
#include <functional>
#include <memory>
#include <string>

#include "network/gossip_dispatch.hpp"
#include "network/quic_admission.hpp"
#include "network/quic_gossip.hpp"
#include "runtime/task.hpp"

namespace velta::network {
class PeerManager;
}
namespace velta::storage {
class Store;
}
namespace velta::node {
struct NodeConfig;
}

namespace velta::startup {

// What the node's dispatch is built over.
struct GossipDispatchBindings {
  std::shared_ptr<network::PeerManager> peer_manager;
  std::string node_id;
  std::string own_key_text;
  std::function<bool(runtime::Task<void>)> spawn;
  std::shared_ptr<storage::Store> db;  // null: directory writes are skipped
};

// True when this node's record in the directory's cached set (else its genesis stake) holds a
// stake at or above the minimum validator stake.
runtime::Task<bool> runtime_has_consensus_stake(std::string own_id);

// The services over the process-wide slot manager, engine, transaction pipeline, block
// request marks and gossip network. The proposed-block intake is network::handle_proposed_block; validator deltas and
// sightings are not applied yet.
network::GossipDispatchServices node_gossip_dispatch_services(GossipDispatchBindings bindings);

// Builds the dispatcher and installs it for the UDP receive loop; the QUIC bi-stream handler
// over it.
std::shared_ptr<network::QuicGossipHandler> install_node_gossip_dispatch(GossipDispatchBindings bindings);

// The admission services of handshake_new_connection over the running node: the registry and
// its storage handle, the handshake context, the configuration's role switches, NODE_TYPE,
// the directory, genesis and configured stakes, the stake guard, the directory refresh, the
// slot service and the peer-slot query over the connection.
std::shared_ptr<network::AdmissionServices> node_admission_services(
    GossipDispatchBindings bindings, network::StorageHandle storage,
    std::shared_ptr<const network::HandshakeContext> handshake, std::shared_ptr<const node::NodeConfig> config);

}  // namespace velta::startup
