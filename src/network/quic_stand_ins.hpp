#pragma once
// STAND-INS for the QUIC transport that a later subsystem brings: a connection handle that
// reports its close reason, the transport with its table of active connections, the
// process-wide endpoint, and the peer snapshot cache of the peer registry. The peer registry
// and the gossip network object use only what is declared here.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/sync.hpp"

namespace velta::network {

class QuicConnection {
 public:
  // Empty while the connection is open.
  std::optional<std::string> close_reason() const {
    std::lock_guard lock(mutex_);
    return close_reason_;
  }
  void close(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!close_reason_) close_reason_ = std::move(reason);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> close_reason_;
};

using ConnectionTable = std::map<std::string, std::shared_ptr<QuicConnection>>;

struct QuicTransport {
  runtime::RwLock<ConnectionTable> active_connections;
};

struct QuicEndpoint {};
// The process-wide endpoint, created on first use.
std::shared_ptr<QuicEndpoint> quic_endpoint();

struct PeerSnapshotCache {};
// PEER_SNAPSHOT_CACHE, created on first use.
std::shared_ptr<PeerSnapshotCache> peer_snapshot_cache();

}  // namespace velta::network
