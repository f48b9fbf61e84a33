#pragma once
// The QUIC transport's table of active connections (peer node id -> connection handle), and
// two stand-ins until their subsystems land: the process-wide endpoint and the peer snapshot
// cache of the peer registry.

#include <map>
#include <memory>
#include <string>

#include "network/quic_connection.hpp"
#include "runtime/sync.hpp"

namespace velta::network {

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
