#pragma once
// Network jobs that start-up hands to tasks so that it does not wait for peers: the QUIC
// bootstrap dial over the configured peers, one connection attempt per bootstrap peer, and the
// one pass of the connection routine started with the node's own id.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/peer_registry_hooks.hpp"
#include "node/config.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;

// Connects to a peer address text ("host:port") and runs the peer handshake; the peer's id, or
// the error text.
using ConnectAndHandshake = std::function<runtime::Task<Result<std::string, std::string>>(std::string address)>;

// The configuration's `bootstrap_nodes` followed by its `local_peers`, in configuration order.
std::vector<node::BootstrapNode> quic_bootstrap_list(const node::NodeConfig& config);

// Dials the entries one after the other through `connect`, each attempt awaited before the
// next. After a handshake the entry's UDP address, when it is an IP socket address, becomes
// the gossip address of the peer's record.
runtime::Task<void> quic_bootstrap_task(std::vector<node::BootstrapNode> entries, std::shared_ptr<PeerManager> manager,
                                        ConnectAndHandshake connect);

// One reconnect_peer attempt for `peer` (a key or address text), its outcome logged.
runtime::Task<void> bootstrap_connect_task(std::shared_ptr<PeerManager> manager, StorageHandle storage,
                                           std::string peer);

// One reconnect_peer pass with the node's own id as the target; the result is dropped.
runtime::Task<void> peer_connect_task(std::shared_ptr<PeerManager> manager, StorageHandle storage,
                                      std::string node_id);

}  // namespace velta::network
