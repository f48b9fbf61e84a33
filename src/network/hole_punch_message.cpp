#include "network/hole_punch_message.hpp"

namespace velta::network {

GossipMessage build_hole_punch_coordinate(std::string sender, std::uint64_t token, std::string your_peer_id,
                                          std::string punch_at_addr, std::uint64_t at_ms) {
  return GossipMessage{kGossipProtocolVersion, std::move(sender),
                       gossip::HolePunchCoordinate{token, std::move(your_peer_id), std::move(punch_at_addr), at_ms},
                       kHolePunchTtl, {}};
}

}  // namespace velta::network
