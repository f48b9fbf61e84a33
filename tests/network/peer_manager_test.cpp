#include "network/memory_connection.hpp"
#include "network/peer_manager.hpp"

#include <gtest/gtest.h>

#include "network/port_support.hpp"

#include <cmath>
#include <limits>

#include "runtime/testing.hpp"

namespace velta::network {
namespace {

using testing::addr;

using namespace std::chrono_literals;

// A manual clock for the peer tables.
struct ManualClock {
  PeerClock::time_point t = PeerClock::time_point{} + 1000h;
  PeerManager::Now fn() {
    return [this] { return t; };
  }
};

struct Registry {
  ManualClock clock;
  std::shared_ptr<QuicTransport> transport = std::make_shared<QuicTransport>();
  PeerManager peers{nullptr, nullptr, clock.fn(), [this] { return transport; }};

  void add(PeerInfo info) { peers.peers().insert_or_assign(info.node_id, std::move(info)); }
  PeerInfo get(const std::string& id) { return *peers.peers().get(id); }
};


TEST(PeerScore, UpdatesAreTruncatedAndClamped) {
  const struct {
    std::int32_t score;
    float delta;
    std::int32_t expected;
  } cases[] = {
      {95, 10.0F, 100},
      {20, -30.0F, 0},
      {50, 0.9F, 50},
      {50, -0.9F, 50},
      {50, std::numeric_limits<float>::quiet_NaN(), 50},
      {50, 3e9F, 100},
      {50, -3e9F, 0},
      {30, -50.0F, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_score_delta(c.score, c.delta), c.expected) << c.score << " " << c.delta;

  Registry r;
  PeerInfo p("peer", r.clock.t);
  p.score = 95;
  r.add(p);
  r.clock.t += 5s;
  r.peers.update_peer_score("peer", 0.9F);
  EXPECT_EQ(r.get("peer").score.load(), 95);
  EXPECT_EQ(r.get("peer").last_seen(), r.clock.t);  // refreshed even without a change
  r.peers.update_peer_score("unknown", 10.0F);
  EXPECT_FALSE(r.peers.peers().contains("unknown"));
}

TEST(QosBucket, AdmitsWithinTheBudgetAndRefillsFromElapsedTime) {
  Registry r;
  EXPECT_TRUE(r.peers.admit_bytes("unknown", 1u << 30));
  r.add(PeerInfo("fresh", r.clock.t));
  EXPECT_TRUE(r.peers.admit_bytes("fresh", 100'000'000));
  EXPECT_FALSE(r.peers.admit_bytes("fresh", 1));
  r.clock.t += 1us;  // 50 tokens per microsecond
  EXPECT_TRUE(r.peers.admit_bytes("fresh", 50));
  EXPECT_FALSE(r.peers.admit_bytes("fresh", 1));

  r.add(PeerInfo::with_addresses("small", std::nullopt, std::nullopt, r.clock.t));
  EXPECT_TRUE(r.peers.admit_bytes("small", 1'000'000));
  EXPECT_FALSE(r.peers.admit_bytes("small", 100'000));
  r.clock.t += 1s;
  EXPECT_TRUE(r.peers.admit_bytes("small", 100'000));
  // A refused request costs nothing.
  r.clock.t += 1s;
  EXPECT_FALSE(r.peers.admit_bytes("small", 200'000));
  EXPECT_TRUE(r.peers.admit_bytes("small", 100'000));
}

TEST(PeerInfo, CopiesShareTheTrafficBudget) {
  Registry r;
  PeerInfo p("peer", r.clock.t);
  p.gossip_state = GossipPeerState{addr("10.0.0.5:8003")};
  r.add(p);
  auto active = r.peers.active_peers(600s);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_TRUE(r.peers.admit_bytes("peer", 60'000'000));
  std::lock_guard lock(active[0].qos_bucket->mutex);
  EXPECT_DOUBLE_EQ(active[0].qos_bucket->bucket.tokens, 40'000'000);
}

TEST(PeerInfo, IsConnectedByOpenConnectionOrRecentGossip) {
  Registry r;
  const auto t0 = r.clock.t;
  PeerInfo gossip("g", t0);
  gossip.gossip_state = GossipPeerState{addr("10.0.0.5:8003")};
  EXPECT_TRUE(gossip.is_connected(t0 + 44s + 999ms));
  EXPECT_FALSE(gossip.is_connected(t0 + 45s));
  EXPECT_TRUE(gossip.is_active_within(10s, t0 + 9s));
  EXPECT_FALSE(gossip.is_active_within(10s, t0 + 10s));

  PeerInfo quic("q", t0);
  quic.quic_state = QuicPeerState{addr("10.0.0.5:9001"), make_memory_connection(), false};
  EXPECT_TRUE(quic.is_connected(t0 + 1h));
  quic.quic_state->connection->close(0, "reset");
  EXPECT_FALSE(quic.is_connected(t0));
  EXPECT_FALSE(PeerInfo("none", t0).is_connected(t0));
}

TEST(PeerInfo, UpdateQuicStateFollowsTheAdvertisedPortAndKeepsTheConnection) {
  const auto t0 = PeerClock::time_point{} + 1h;
  PeerInfo p("peer", t0);
  auto conn = make_memory_connection();
  p.update_quic_state(addr("10.0.0.5:40000"), conn, t0);
  EXPECT_EQ(p.quic_addr, addr("10.0.0.5:40000"));  // no advertised port: always the given address
  p.quic_state->is_inbound = true;
  p.update_quic_state(addr("10.0.0.6:40001"), nullptr, t0 + 1s);
  EXPECT_EQ(p.quic_addr, addr("10.0.0.6:40001"));
  EXPECT_EQ(p.quic_state->connection, conn);
  EXPECT_TRUE(p.quic_state->is_inbound);
  EXPECT_EQ(p.last_seen(), t0 + 1s);

  PeerInfo adv("adv", t0);
  adv.advertised_quic_port = 9001;
  adv.update_quic_state(addr("10.0.0.7:50000"), nullptr, t0);
  EXPECT_EQ(adv.quic_addr, addr("10.0.0.7:9001"));
  adv.update_quic_state(addr("10.0.0.8:50000"), nullptr, t0);
  EXPECT_EQ(adv.quic_addr, addr("10.0.0.7:9001"));  // kept once set
}

TEST(MarkDisconnected, KeepsARecentOpenConnectionAndClearsAStaleOne) {
  for (auto age : {30s, 61s}) {
    SCOPED_TRACE(age.count());
    Registry r;
    auto conn = make_memory_connection();
    PeerInfo p("peer", r.clock.t);
    p.quic_state = QuicPeerState{addr("10.0.0.5:9001"), conn, false};
    r.add(p);
    runtime::run_to_completion([&]() -> runtime::Task<void> {
      (co_await r.transport->active_connections.write())->emplace("peer", conn);
    }());
    r.clock.t += age;
    runtime::run_to_completion(r.peers.mark_disconnected("peer"));
    const auto after = r.get("peer");
    ASSERT_TRUE(after.quic_state);
    EXPECT_EQ(after.quic_state->addr, addr("10.0.0.5:9001"));
    const bool kept = age == 30s;
    EXPECT_EQ(after.quic_state->connection != nullptr, kept);
    auto table = runtime::run_to_completion(r.transport->active_connections.read());
    EXPECT_EQ(table->count("peer"), kept ? 1u : 0u);
  }
}

TEST(MarkDisconnected, UnknownPeerRemovesOnlyAClosedTableEntry) {
  Registry r;
  auto closed = make_memory_connection();
  closed->close(0, "gone");
  auto open = make_memory_connection();
  runtime::run_to_completion([&]() -> runtime::Task<void> {
    auto table = co_await r.transport->active_connections.write();
    table->emplace("closed", closed);
    table->emplace("open", open);
  }());
  runtime::run_to_completion(r.peers.mark_disconnected("closed"));
  runtime::run_to_completion(r.peers.mark_disconnected("open"));
  auto table = runtime::run_to_completion(r.transport->active_connections.read());
  EXPECT_EQ(table->count("closed"), 0u);
  EXPECT_EQ(table->count("open"), 1u);
}

}  // namespace
}  // namespace velta::network
