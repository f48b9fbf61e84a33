#include "network/gossip_network.hpp"

#include <gtest/gtest.h>

#include "network/port_support.hpp"

#include "network/singletons.hpp"
#include "node/config.hpp"

namespace velta::network {
namespace {

using testing::addr;

using namespace std::chrono_literals;

struct Network {
  PeerClock::time_point t = PeerClock::time_point{} + 1000h;
  std::shared_ptr<PeerManager> peers = std::make_shared<PeerManager>(
      nullptr, nullptr, [this] { return t; }, [] { return std::shared_ptr<QuicTransport>(); });

  std::optional<PeerInfo> get(const std::string& id) { return peers->peers().get(id); }
};


TEST(GossipNetwork, NodeIdFromTheConfigurationOrUnknown) {
  Network n;
  auto config = std::make_shared<node::NodeConfig>();
  EXPECT_EQ(GossipNetworkGDP(nullptr, config, n.peers, nullptr).node_id, "unknown");
  config->node_id = "node-7";
  GossipNetworkGDP net(nullptr, config, n.peers, nullptr);
  EXPECT_EQ(net.node_id, "node-7");
  auto first = std::make_shared<QuicTransport>();
  auto second = std::make_shared<QuicTransport>();
  EXPECT_EQ(net.link_quic_transport(first), nullptr);
  EXPECT_EQ(net.link_quic_transport(second), second);
  EXPECT_EQ(net.linked_quic_transport(), first);
}

TEST(ReportPeerEvent, ScoreChangesPerKind) {
  Network n;
  PeerInfo p("peer", n.t);
  p.score = 30;
  n.peers->peers().insert_or_assign("peer", p);
  report_peer_event(*n.peers, "peer", 0);
  EXPECT_EQ(n.get("peer")->score.load(), 0);
  n.peers->peers().update("peer", [](PeerInfo& info) { info.score = 95; });
  report_peer_event(*n.peers, "peer", 4);
  EXPECT_EQ(n.get("peer")->score.load(), 100);
  report_peer_event(*n.peers, "peer", 6);
  EXPECT_EQ(n.get("peer")->score.load(), 100);
}

TEST(RefreshGossipAddr, NewSenderGetsARecordWithTheHeuristicHttpPort) {
  Network n;
  refresh_gossip_addr(addr("10.0.0.5:8003"), *n.peers, "newcomer");
  auto p = n.get("newcomer");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->gossip_state);
  EXPECT_EQ(p->gossip_state->addr, addr("10.0.0.5:8003"));
  EXPECT_EQ(p->advertised_http_port, 8903);
  refresh_gossip_addr(std::nullopt, *n.peers, "stranger");  // nothing to go on
  EXPECT_FALSE(n.get("stranger"));
  refresh_gossip_addr(std::nullopt, *n.peers, "10.0.0.9:7000");  // the sender is an address
  EXPECT_EQ(n.get("10.0.0.9:7000")->gossip_state->addr, addr("10.0.0.9:7000"));
  EXPECT_FALSE(n.get("10.0.0.9:7000")->advertised_http_port);
}

TEST(RefreshGossipAddr, KnownPeerFromItsQuicAddress) {
  for (auto [quic, expected] : {std::pair{"10.0.0.5:9001", "10.0.0.5:8001"}, std::pair{"10.0.0.5:900", "10.0.0.5:8001"},
                                std::pair{"10.0.0.5:9500", "10.0.0.5:8500"}}) {
    Network n;
    PeerInfo p("peer", n.t);
    p.quic_addr = addr(quic);
    n.peers->peers().insert_or_assign("peer", p);
    refresh_gossip_addr(std::nullopt, *n.peers, "peer");
    EXPECT_EQ(n.get("peer")->gossip_state->addr, addr(expected)) << quic;
  }
}

TEST(RefreshGossipAddr, SameAddressWithinOneSecondChangesNothing) {
  Network n;
  refresh_gossip_addr(addr("10.0.0.5:8003"), *n.peers, "peer");
  const auto first = n.t;
  n.t += 500ms;
  refresh_gossip_addr(addr("10.0.0.5:8003"), *n.peers, "peer");
  EXPECT_EQ(n.get("peer")->last_seen(), first);
  n.t += 1s;
  refresh_gossip_addr(addr("10.0.0.5:8003"), *n.peers, "peer");
  EXPECT_EQ(n.get("peer")->last_seen(), n.t);
}

class SingletonDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SingletonDeath, GettersBeforeTheirInstallersEndTheProcess) {
  EXPECT_EXIT(get_gossip_network(), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(get_node_state(), ::testing::ExitedWithCode(1), "");
}

TEST(Singletons, FirstInstallWins) {
  // Node states are held by handle only; aliasing handles stand in for two objects.
  static int first_object = 0;
  static int second_object = 0;
  auto first = std::shared_ptr<node::NodeState>(std::shared_ptr<void>(), reinterpret_cast<node::NodeState*>(&first_object));
  auto second =
      std::shared_ptr<node::NodeState>(std::shared_ptr<void>(), reinterpret_cast<node::NodeState*>(&second_object));
  init_node_state(first);
  init_node_state(second);
  EXPECT_EQ(get_node_state(), first);

  Network n;
  auto net = std::make_shared<GossipNetworkGDP>(nullptr, nullptr, n.peers, nullptr);
  EXPECT_EQ(try_get_gossip_network(), nullptr);
  init_gossip(net);
  init_gossip(std::make_shared<GossipNetworkGDP>(nullptr, nullptr, n.peers, nullptr));
  EXPECT_EQ(get_gossip_network(), net);
}

}  // namespace
}  // namespace velta::network
