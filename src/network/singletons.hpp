#pragma once
// The two process-wide network handles: the node state and the gossip network. Start-up
// installs each once; a second install keeps the first and warns. A getter called before its
// installer is a start-up ordering fault: it logs and ends the process (code 1).

#include <memory>

namespace velta::node {
// The node object that node assembly builds; held here by handle only.
class NodeState;
}  // namespace velta::node

namespace velta::network {

class GossipNetworkGDP;
class PeerManager;

inline constexpr const char* kGossipLogTarget = "velta_blockchain::gossip";

void init_node_state(std::shared_ptr<node::NodeState> state);
std::shared_ptr<node::NodeState> get_node_state();
// Empty before init_node_state; never fails.
std::shared_ptr<node::NodeState> try_get_node_state();

void init_gossip(std::shared_ptr<GossipNetworkGDP> network);
std::shared_ptr<GossipNetworkGDP> get_gossip_network();
// Empty before init_gossip.
std::shared_ptr<GossipNetworkGDP> try_get_gossip_network();

// PEER_MANAGER: the first installation wins (false for a later one, which is dropped).
bool install_peer_manager(std::shared_ptr<PeerManager> manager);
// Empty before install_peer_manager.
std::shared_ptr<PeerManager> try_get_peer_manager();

}  // namespace velta::network
