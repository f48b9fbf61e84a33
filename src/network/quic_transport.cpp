#include "network/quic_transport.hpp"

namespace velta::network {

std::shared_ptr<QuicEndpoint> quic_endpoint() {
  static const auto endpoint = std::make_shared<QuicEndpoint>();
  return endpoint;
}

std::shared_ptr<PeerSnapshotCache> peer_snapshot_cache() {
  static const auto cache = std::make_shared<PeerSnapshotCache>();
  return cache;
}

}  // namespace velta::network
