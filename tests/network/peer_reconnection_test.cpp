#include "network/peer_reconnection.hpp"

#include <gtest/gtest.h>

#include "network/memory_connection.hpp"
#include "network/peer_maintenance.hpp"
#include "node/config.hpp"
#include "registry_fixture.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::RegistryRig;

// Dials succeed with a fresh connection answered by `responder` (the peer id when empty), or
// fail with `error`.
struct DialRig : RegistryRig {
  explicit DialRig(std::string own_id = "Own11111") : RegistryRig(std::move(own_id)) {
    manager->hooks().dial = [this](std::shared_ptr<PeerManager>, StorageHandle, std::string peer_id,
                                   SocketAddr to) -> runtime::Task<Result<DialedPeer, std::string>> {
      dials.push_back(to);
      if (error) co_return Err(*error);
      last_dialed = make_memory_connection(to);
      co_return DialedPeer{last_dialed, responder.empty() ? peer_id : responder};
    };
  }
  void add_peer(const std::string& id, const char* quic) {
    PeerInfo p(id, now);
    p.quic_addr = addr(quic);
    add(p);
  }
  std::vector<SocketAddr> dials;
  std::optional<std::string> error;
  std::string responder;
  std::shared_ptr<QuicConnection> last_dialed;
};

TEST(Reconnect, BackoffPerStoredCount) {
  const std::pair<std::uint32_t, int> table[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {8, 30}, {40, 30}};
  for (auto [count, secs] : table) EXPECT_EQ(reconnect_backoff(count), std::chrono::seconds(secs)) << count;
}

TEST(Reconnect, DelayWithJitterThenOneAttempt) {
  const struct {
    std::uint32_t stored;
    runtime::Duration earliest, latest;
    const char* attempt;
  } cases[] = {{0, 1200ms, 1800ms, "attempt #1,"}, {3, 8200ms, 8800ms, "attempt #4,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    DialRig rig;
    rig.add_peer("Zed99999", "10.0.0.9:9001");  // lower than this node: no tie-breaker wait
    if (c.stored) rig.manager->reconnects().attempts.insert_or_assign("Zed99999", c.stored);
    test_support::CapturedLog log;
    schedule_reconnect("Zed99999", rig.manager, rig.store);
    rig.ctx.poll();
    EXPECT_TRUE(log.contains(c.attempt));
    rig.advance(c.earliest - 1ms);
    EXPECT_TRUE(rig.dials.empty());
    rig.advance(c.latest - c.earliest + 1ms);
    ASSERT_EQ(rig.dials.size(), 1u);
    EXPECT_EQ(rig.dials[0], addr("10.0.0.9:9001"));
    EXPECT_EQ(rig.manager->reconnects().attempts.get("Zed99999"), 0u);
    EXPECT_FALSE(rig.manager->reconnects().in_flight.contains("Zed99999"));
    EXPECT_EQ(rig.get("Zed99999").quic_state->connection, rig.last_dialed);  // registered, outbound
    EXPECT_FALSE(rig.get("Zed99999").quic_state->is_inbound);
  }
}

TEST(Reconnect, FailuresCountUpToEight) {
  for (std::uint32_t stored : {0u, 7u, 8u}) {
    SCOPED_TRACE(stored);
    DialRig rig;
    rig.error = "QUIC reconnect to Zed99999 failed: TimedOut";
    rig.add_peer("Zed99999", "10.0.0.9:9001");
    rig.manager->reconnects().attempts.insert_or_assign("Zed99999", stored);
    test_support::CapturedLog log;
    schedule_reconnect("Zed99999", rig.manager, rig.store);
    rig.advance(31s);
    EXPECT_EQ(rig.manager->reconnects().attempts.get("Zed99999"), std::min(stored + 1, 8u));
    EXPECT_TRUE(log.contains("(attempt #" + std::to_string(stored + 1) + "): QUIC reconnect to Zed99999 failed"));
    EXPECT_EQ(log.contains("exhausted reconnect budget"), stored + 1 >= 8);
  }
}

TEST(Reconnect, SuppressionSelfGuardAndInFlightDedup) {
  DialRig rig;
  rig.add_peer("Zed99999", "10.0.0.9:9001");
  rig.manager->peers().update("Zed99999", [&](PeerInfo& p) { p.dial_suppressed_until = rig.now + 5s; });
  rig.manager->reconnects().attempts.insert_or_assign("Zed99999", 2);
  test_support::CapturedLog log;
  schedule_reconnect("Zed99999", rig.manager, rig.store);
  schedule_reconnect("Zed99999", rig.manager, rig.store);  // in flight: skipped
  schedule_reconnect("Own11111", rig.manager, rig.store);  // own id: nothing
  EXPECT_TRUE(log.has("Reconnect already in-flight for Zed99999", util::log::Level::debug));
  EXPECT_TRUE(log.has("Skipping reconnect to self (Own11111)", util::log::Level::debug));
  EXPECT_FALSE(rig.manager->reconnects().in_flight.contains("Own11111"));
  rig.advance(5s);
  EXPECT_TRUE(rig.dials.empty());
  EXPECT_TRUE(log.contains("[SUPPRESS] Skipping reconnect to Zed99999"));
  EXPECT_EQ(rig.manager->reconnects().attempts.get("Zed99999"), 2u);
  EXPECT_FALSE(rig.manager->reconnects().in_flight.contains("Zed99999"));
}

TEST(Reconnect, TheHigherNodeWaitsForTheLowerOne) {
  DialRig rig("Zed99999");  // higher than the peer
  rig.add_peer("Alpha111", "10.0.0.9:9001");
  auto inbound = make_memory_connection();
  rig.manager->peers().update("Alpha111", [&](PeerInfo& p) {
    p.quic_state = QuicPeerState{addr("10.0.0.9:40000"), inbound, true};
  });
  auto refused = rig.run(reconnect_peer("Alpha111", rig.manager, rig.store));
  EXPECT_EQ(refused.error(), "Tie-breaker: higher node should not initiate outbound");

  // An outbound live connection appears during the wait: returned without dialling.
  inbound->close(0, "gone");
  auto outbound = make_memory_connection();
  std::optional<Result<std::shared_ptr<QuicConnection>, std::string>> result;
  auto attempt = [&]() -> runtime::Task<void> {  // named: it must outlive its coroutine
    result = co_await reconnect_peer("Alpha111", rig.manager, rig.store);
  };
  ASSERT_TRUE(rig.tasks.try_spawn(attempt()));
  rig.ctx.poll();
  rig.manager->peers().update("Alpha111", [&](PeerInfo& p) {
    p.quic_state = QuicPeerState{addr("10.0.0.9:9001"), outbound, false};
  });
  rig.advance(500ms);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, outbound);
  EXPECT_TRUE(rig.dials.empty());
}

TEST(Reconnect, IdentityMismatchAndRekeying) {
  {
    DialRig rig;
    rig.responder = "Stranger";
    rig.add_peer("Zed99999", "10.0.0.9:9001");
    auto failed = rig.run(reconnect_peer("Zed99999", rig.manager, rig.store));
    EXPECT_EQ(failed.error(), "Handshake identity mismatch: expected Zed99999, got Stranger");
    EXPECT_EQ(rig.last_dialed->close_error()->code, 1u);
    EXPECT_EQ(rig.last_dialed->close_error()->reason, "handshake identity mismatch");
    EXPECT_TRUE(rig.manager->peers().contains("Zed99999"));
  }
  {
    DialRig rig;
    rig.responder = "ValReal1";
    rig.add_peer("bootstrap_10.0.0.9_9001", "10.0.0.9:9001");
    PeerInfo existing("ValReal1", rig.now);
    existing.score = 42;
    rig.add(existing);
    EXPECT_TRUE(rig.run(reconnect_peer("bootstrap_10.0.0.9_9001", rig.manager, rig.store)));
    EXPECT_FALSE(rig.manager->peers().contains("bootstrap_10.0.0.9_9001"));
    EXPECT_EQ(rig.get("ValReal1").score.load(), 42);  // the record already there stays
    EXPECT_EQ(rig.get("ValReal1").quic_state->connection, rig.last_dialed);
  }
}

TEST(Maintenance, EvictsSilentDynamicPeersAndReconnectsBootstrapOnes) {
  DialRig rig;
  auto config = std::make_shared<node::NodeConfig>();
  config->bootstrap_nodes = {{"10.0.0.50", 9001, 8001, std::nullopt}};
  auto manager = std::make_shared<PeerManager>(config, rig.identity, [&] { return rig.now; },
                                               [&] { return rig.transport; });
  manager->hooks() = rig.manager->hooks();
  auto add = [&](const char* id, std::chrono::milliseconds silent, std::optional<const char*> quic,
                 std::optional<const char*> udp, bool live) {
    PeerInfo p(id, rig.now - silent);
    if (quic) p.quic_addr = addr(*quic);
    if (udp) p.udp_addr = addr(*udp);
    if (live) p.quic_state = QuicPeerState{addr("10.0.0.1:9001"), make_memory_connection(), false};
    manager->peers().insert_or_assign(id, p);
  };
  add("Own11111", 999s, std::nullopt, std::nullopt, false);
  add("quiet-89.9", 89900ms, "10.0.0.1:9001", std::nullopt, false);
  add("quiet-90", 90s, "10.0.0.2:9001", std::nullopt, false);
  add("live-old", 999s, "10.0.0.3:9001", std::nullopt, true);
  add("bootstrap_10.0.0.7_9001", 999s, std::nullopt, std::nullopt, false);
  add("ByQuicIp", 999s, "10.0.0.50:9001", std::nullopt, false);
  add("UdpOnlyConfigured", 999s, "10.0.0.8:9001", "10.0.0.50:8001", false);
  manager->reconnects().attempts.insert_or_assign("quiet-90", 5);
  test_support::CapturedLog log;
  run_peer_maintenance_cycle(manager, rig.store);
  EXPECT_TRUE(manager->peers().contains("quiet-89.9"));
  EXPECT_FALSE(manager->peers().contains("quiet-90"));
  EXPECT_FALSE(manager->peers().contains("UdpOnlyConfigured"));  // the UDP address counts only without a QUIC one
  EXPECT_TRUE(manager->peers().contains("live-old"));
  EXPECT_TRUE(manager->peers().contains("Own11111"));
  EXPECT_FALSE(manager->reconnects().attempts.contains("quiet-90"));
  EXPECT_TRUE(log.contains("Evicted 2 dynamic peer(s). Active peers: 5"));
  EXPECT_TRUE(log.contains("[Maint] 2 bootstrap peer(s) disconnected"));
  EXPECT_TRUE(manager->reconnects().in_flight.contains("bootstrap_10.0.0.7_9001"));
  EXPECT_TRUE(manager->reconnects().in_flight.contains("ByQuicIp"));
  EXPECT_EQ(manager->reconnects().in_flight.size(), 2u);
  rig.run(rig.tasks.stop());
}

}  // namespace
}  // namespace velta::network
