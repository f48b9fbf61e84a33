#pragma once
// What the peer registry needs of the layers above the network: the validator directory, the
// store of the peer list (the registry's storage handle), the gossip broadcast, the node's task
// group and this node's id. Start-up installs them once, before the registry is used; tests
// install fakes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/gossip_error.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;
class QuicConnection;
struct GossipMessage;

// An outbound connection whose client handshake completed, and the responder's node id (the
// base58 text of its handshake key).
struct DialedPeer {
  std::shared_ptr<QuicConnection> connection;
  std::string responder_id;
};

// A copy of the validator set as the snapshot gossip carries it.
struct ValidatorSetCopy {
  std::string validators_json;  // the list as a JSON array
  std::size_t count = 0;
  std::uint64_t total_stake = 0;
  std::uint64_t epoch = 0;
};

// The validator directory as the registry reaches it.
class PeerValidatorDirectory {
 public:
  virtual ~PeerValidatorDirectory() = default;
  // The stake of the first validator whose base58 public key equals `peer_id`; empty when none.
  virtual runtime::Task<std::optional<std::uint64_t>> validator_stake(std::string peer_id) = 0;
  // A copy of the set; empty when its list cannot be written as JSON.
  virtual runtime::Task<std::optional<ValidatorSetCopy>> copy_set() = 0;
  // One refresh of the validator set; the error text on failure.
  virtual runtime::Task<Status> refresh() = 0;
};

// The storage handle: writes the stored peer list of a registry.
class PeerListStore {
 public:
  virtual ~PeerListStore() = default;
  // Writes the list and waits for the write; failures are logged inside.
  virtual runtime::Task<void> save_peers(PeerManager& manager) = 0;
  // Hands the list to the write actor without waiting for the write; nothing when there is no
  // writer. Logs nothing.
  virtual runtime::Task<void> queue_peers(PeerManager& manager) = 0;
};
using StorageHandle = std::shared_ptr<PeerListStore>;

struct PeerRegistryHooks {
  // This node's id (get_node_id).
  std::function<std::string()> own_node_id;
  // The directory once it exists; null before.
  std::function<std::shared_ptr<PeerValidatorDirectory>()> validator_directory;
  // Sends one message to the node's peers (broadcast_gossip).
  std::function<runtime::Task<Result<void, GossipError>>(GossipMessage)> broadcast;
  // Starts a background task in the node's task group; false when refused (the task is
  // dropped). Unset: background tasks are not started.
  std::function<bool(runtime::Task<void>)> spawn;
  // The node's storage handle: Hellos save through it, and start-up hands it to the paths that
  // register connections. Null: nothing is saved.
  StorageHandle storage;
  // Links the alias records matching a newly registered peer to it and removes them; the ids
  // linked. Unset: no alias is linked.
  std::function<runtime::Task<std::vector<std::string>>(PeerManager&, std::string, SocketAddr)> bind_aliases;
  // Dials `addr` for `peer_id` and runs the client handshake on the new connection; the error
  // text on failure. Unset: dialling fails (no QUIC transport yet).
  std::function<runtime::Task<Result<DialedPeer, std::string>>(std::shared_ptr<PeerManager>, StorageHandle, std::string,
                                                               SocketAddr)>
      dial;
};

}  // namespace velta::network
