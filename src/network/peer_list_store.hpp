#pragma once
// The registry's storage handle over the main database: the awaited save of the peer list and
// the Hello path's unacknowledged hand-off to the write actor.

#include <memory>

#include "network/peer_registry_hooks.hpp"

namespace velta::storage {
class Store;
}

namespace velta::network {

class DatabasePeerList final : public PeerListStore {
 public:
  explicit DatabasePeerList(std::shared_ptr<storage::Store> store);

  runtime::Task<void> save_peers(PeerManager& manager) override;
  // One apply request without acknowledgement to DB_WRITER, waiting while its queue is full;
  // nothing while the writer is not started; the outcome is ignored.
  runtime::Task<void> queue_peers(PeerManager& manager) override;

 private:
  std::shared_ptr<storage::Store> store_;
};

}  // namespace velta::network
