#pragma once
// The message with which a relay tells one side of a UDP hole punch when and where to punch.
#include <cstdint>
#include <string>

#include "network/gossip_message.hpp"

namespace velta::network {

inline constexpr std::uint8_t kHolePunchTtl = 2;

// Protocol version 1, two hops, no known peers.
GossipMessage build_hole_punch_coordinate(std::string sender, std::uint64_t token, std::string your_peer_id,
                                          std::string punch_at_addr, std::uint64_t at_ms);

}  // namespace velta::network
