#include "network/bootstrap_discovery.hpp"

#include <gtest/gtest.h>

#include "network/memory_connection.hpp"
#include "registry_fixture.hpp"
#include "network/port_support.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using testing::addr;
using testing::HandClockRegistry;

using namespace std::chrono_literals;

node::BootstrapNode entry(std::string ip, std::uint16_t quic, std::uint16_t udp) {
  return node::BootstrapNode{std::move(ip), quic, udp, std::nullopt};
}

TEST(BootstrapDiscovery, ConfiguredAddressesBecomePlaceholders) {
  HandClockRegistry r;
  r.config->bootstrap_nodes = {entry("10.0.0.5", 9001, 8001), entry("10.0.0.5", 9001, 8002)};
  r.config->local_peers = {entry("10.0.0.5", 9001, 8003), entry("[::1]", 9001, 8001)};
  ASSERT_TRUE(discover_bootstrap_peers(*r.manager));
  ASSERT_EQ(r.peers().size(), 2u);
  const PeerInfo p = r.get("bootstrap_10.0.0.5_9001");
  EXPECT_EQ(p.quic_addr, addr("10.0.0.5:9001"));
  EXPECT_EQ(p.quic_state->addr, addr("10.0.0.5:9001"));
  EXPECT_EQ(p.udp_addr, addr("10.0.0.5:8003"));  // the last entry for the id wins
  EXPECT_EQ(p.gossip_state->addr, addr("10.0.0.5:8003"));
  EXPECT_EQ(p.score.load(), 75);
  EXPECT_EQ(p.last_seen(), r.t - 1h);
  EXPECT_FALSE(p.is_connected(r.t));
  EXPECT_EQ(r.get("bootstrap_[::1]_9001").quic_addr, addr("[::1]:9001"));
}

TEST(BootstrapDiscovery, ASecondRunRefreshesScoreAndLastSeenAndKeepsTheConnection) {
  HandClockRegistry r;
  r.config->bootstrap_nodes = {entry("10.0.0.5", 9001, 8001)};
  ASSERT_TRUE(discover_bootstrap_peers(*r.manager));
  auto connection = make_memory_connection(addr("10.0.0.5:9001"));
  r.peers().update("bootstrap_10.0.0.5_9001", [&](PeerInfo& p) {
    p.score = 40;
    p.touch(r.t);
    p.quic_state->connection = connection;
    p.quic_state->is_inbound = true;
  });
  r.t += 5min;
  ASSERT_TRUE(discover_bootstrap_peers(*r.manager));
  const PeerInfo p = r.get("bootstrap_10.0.0.5_9001");
  EXPECT_EQ(p.score.load(), 75);
  EXPECT_EQ(p.last_seen(), r.t - 1h);
  EXPECT_EQ(p.quic_state->connection, connection);
  EXPECT_TRUE(p.quic_state->is_inbound);
}

TEST(BootstrapDiscovery, AnUnparsableAddressStopsTheLaterEntries) {
  struct Row {
    node::BootstrapNode bad;
    const char* error;
  };
  const Row rows[] = {
      {entry("::1", 9001, 8001), "Invalid QUIC address ::1:9001: invalid socket address syntax"},
      {entry("seed.example.org", 9001, 8001), "Invalid QUIC address seed.example.org:9001: invalid socket address syntax"},
      {entry("", 9001, 8001), "Invalid QUIC address :9001: invalid socket address syntax"},
  };
  for (const auto& row : rows) {
    HandClockRegistry r;
    r.config->bootstrap_nodes = {entry("10.0.0.1", 9001, 8001), row.bad, entry("10.0.0.2", 9001, 8001)};
    auto result = discover_bootstrap_peers(*r.manager);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    EXPECT_TRUE(r.peers().contains("bootstrap_10.0.0.1_9001"));
    EXPECT_FALSE(r.peers().contains("bootstrap_10.0.0.2_9001"));
  }
}

PeerInfo alias(const std::string& id, std::optional<SocketAddr> quic, std::optional<SocketAddr> state,
               std::optional<SocketAddr> udp, PeerClock::time_point now) {
  PeerInfo p(id, now - 1h);
  p.quic_addr = quic;
  if (state) p.quic_state = QuicPeerState{*state, nullptr, false};
  p.udp_addr = udp;
  return p;
}

TEST(AliasBinding, MatchesByAddressOrIp) {
  const SocketAddr target = addr("10.0.0.5:9001");
  struct Row {
    const char* name;
    std::optional<SocketAddr> quic, state, udp;
    bool matches;
  };
  const Row rows[] = {
      {"exact QUIC address", target, std::nullopt, std::nullopt, true},
      {"exact QUIC state address", std::nullopt, target, std::nullopt, true},
      {"same IP, other QUIC port", addr("10.0.0.5:9100"), std::nullopt, std::nullopt, true},
      {"UDP only, same IP, other port", std::nullopt, std::nullopt, addr("10.0.0.5:8001"), true},
      {"other IP", addr("10.0.0.6:9001"), std::nullopt, addr("10.0.0.6:8001"), false},
      {"IPv4-mapped IPv6", addr("[::ffff:10.0.0.5]:9001"), std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    HandClockRegistry r;
    r.add(alias("bootstrap_x_9001", row.quic, row.state, row.udp, r.t));
    auto found = find_bootstrap_aliases(*r.manager, "RealNodeId", target);
    EXPECT_EQ(found.size(), row.matches ? 1u : 0u) << row.name;
  }
}

TEST(AliasBinding, BindsAndRemovesEveryMatchingAlias) {
  HandClockRegistry r;
  test_support::CapturedLog log;
  const SocketAddr target = addr("10.0.0.5:9001");
  r.add(alias("bootstrap_10.0.0.5_9001", target, target, std::nullopt, r.t));
  r.add(alias("10.0.0.5:8001", std::nullopt, std::nullopt, addr("10.0.0.5:8001"), r.t));
  r.add(alias("bootstrap_10.0.0.9_9001", addr("10.0.0.9:9001"), std::nullopt, std::nullopt, r.t));
  r.add(PeerInfo("OtherRealNode", r.t));
  {
    auto table = runtime::run_to_completion(r.transport->active_connections.write());
    (*table)["bootstrap_10.0.0.5_9001"] = make_memory_connection(target);
    (*table)["OtherRealNode"] = make_memory_connection();
  }
  auto linked = runtime::run_to_completion(bind_bootstrap_aliases(*r.manager, "RealNodeIdentity", target));
  std::sort(linked.begin(), linked.end());
  EXPECT_EQ(linked, (std::vector<std::string>{"10.0.0.5:8001", "bootstrap_10.0.0.5_9001"}));
  EXPECT_FALSE(r.peers().contains("bootstrap_10.0.0.5_9001"));
  EXPECT_FALSE(r.peers().contains("10.0.0.5:8001"));
  EXPECT_TRUE(r.peers().contains("bootstrap_10.0.0.9_9001"));
  auto table = runtime::run_to_completion(r.transport->active_connections.read());
  EXPECT_EQ(table->count("bootstrap_10.0.0.5_9001"), 0u);
  EXPECT_EQ(table->count("OtherRealNode"), 1u);
  EXPECT_TRUE(log.contains("Checking 3 bootstrap aliases for peer_id=RealNode at addr=10.0.0.5:9001"));
  EXPECT_TRUE(log.contains("Linked bootstrap alias bootstrap_10.0.0 -> validator RealNode"));
  EXPECT_TRUE(log.contains("Removed alias 'bootstrap_10.0.0.5_9001' from peer map (canonical=RealNode)"));
  EXPECT_EQ(log.count("Removed alias"), 2u);
}

TEST(AliasBinding, NoMatchAndAliasIds) {
  HandClockRegistry r;
  test_support::CapturedLog log;
  r.add(alias("bootstrap_10.0.0.9_9001", addr("10.0.0.9:9001"), std::nullopt, std::nullopt, r.t));
  r.add(alias("bootstrap_10.0.0.5_9001", addr("10.0.0.5:9001"), std::nullopt, std::nullopt, r.t));
  auto none = runtime::run_to_completion(bind_bootstrap_aliases(*r.manager, "RealNodeIdentity", addr("10.0.0.7:9001")));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(r.peers().size(), 2u);
  EXPECT_TRUE(log.contains("No bootstrap aliases found matching addr 10.0.0.7:9001 for validator RealNode"));

  // An alias id binds nothing, not even the count line; the search skips the id itself.
  log.clear();
  EXPECT_TRUE(runtime::run_to_completion(bind_bootstrap_aliases(*r.manager, "10.0.0.5:8001", addr("10.0.0.5:9001"))).empty());
  EXPECT_EQ(r.peers().size(), 2u);
  EXPECT_FALSE(log.contains("Checking"));
  EXPECT_TRUE(is_bootstrap_alias("bootstrap_x"));
  EXPECT_TRUE(is_bootstrap_alias("10.0.0.5:8001"));
  EXPECT_FALSE(is_bootstrap_alias(""));
  EXPECT_FALSE(is_bootstrap_alias("RealNodeIdentity"));
  EXPECT_TRUE(find_bootstrap_aliases(*r.manager, "bootstrap_10.0.0.5_9001", addr("10.0.0.5:9001")).empty());
}

}  // namespace
}  // namespace velta::network
