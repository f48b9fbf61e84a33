#include "network/hole_punch_message.hpp"

#include <gtest/gtest.h>

namespace velta::network {
namespace {

TEST(HolePunchMessage, TwoHopsAndNoKnownPeers) {
  const GossipMessage m = build_hole_punch_coordinate("relay-id", 77, "peer-b", "203.0.113.5:8001", 1'700'000'000'123);
  EXPECT_EQ(m.protocol_version, 1);
  EXPECT_EQ(m.sender, "relay-id");
  EXPECT_EQ(m.ttl, 2);
  EXPECT_TRUE(m.known_peers.empty());
  EXPECT_EQ(std::get<gossip::HolePunchCoordinate>(m.data),
            (gossip::HolePunchCoordinate{77, "peer-b", "203.0.113.5:8001", 1'700'000'000'123}));
  // Ordinary gossip keeps its own hop limit.
  EXPECT_EQ(new_gossip_message("relay-id", m.data).ttl, 5);
}

}  // namespace
}  // namespace velta::network
