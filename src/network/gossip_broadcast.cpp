#include "network/gossip_broadcast.hpp"

namespace velta::network {

runtime::Task<Result<void, GossipError>> broadcast_gossip(GossipMessage) {
  co_return Err(GossipError::no_peers_available());
}

}  // namespace velta::network
