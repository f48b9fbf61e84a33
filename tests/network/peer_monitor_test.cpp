#include "network/peer_monitor.hpp"

#include <gtest/gtest.h>

#include "network/memory_connection.hpp"
#include "registry_fixture.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using runtime::Task;
using testing::RegistryRig;
using util::log::Level;

const SocketAddr kMonitoredAddr = *SocketAddr::parse("10.0.0.5:9001");

// A registry rig with a monitor whose connects are answered from a script.
struct MonitorRig : RegistryRig {
  MonitorRig() {
    auto m = std::make_shared<PeerMonitor>();
    m->transport = transport;
    m->peers = manager;
    m->own_id = own;
    m->connect = [this](std::string address) -> Task<Result<std::shared_ptr<QuicConnection>, std::string>> {
      dialled.push_back(address);
      if (refuse) co_return Err(std::string("refused"));
      co_return make_memory_connection(*SocketAddr::parse(address));
    };
    monitor = m;
  }

  // A record with a QUIC state (its connection `connection`) and, unless null, a QUIC address.
  void add_peer(const std::string& id, std::optional<SocketAddr> addr,
                std::shared_ptr<QuicConnection> connection = nullptr) {
    PeerInfo info = PeerInfo::with_addresses(id, addr, std::nullopt, now);
    info.quic_state = QuicPeerState{addr.value_or(SocketAddr{}), std::move(connection), false};
    add(std::move(info));
  }
  void put(const std::string& id, std::shared_ptr<QuicConnection> connection) {
    run([&]() -> Task<void> { (co_await transport->active_connections.write())->insert_or_assign(id, connection); }());
  }

  std::shared_ptr<const PeerMonitor> monitor;
  std::vector<std::string> dialled;
  bool refuse = false;
};

std::shared_ptr<QuicConnection> closed_connection() {
  auto connection = make_memory_connection(kMonitoredAddr);
  connection->close(0, "gone");
  return connection;
}

TEST(PeerMonitor, ADeadConnectionIsSweptAndRedialledInTheSameCycle) {
  MonitorRig rig;
  test_support::CapturedLog log;
  rig.add_peer("PeerAAAAAAAAAAAAAAAA", kMonitoredAddr);
  rig.add_peer(rig.own, kMonitoredAddr);  // this node never dials itself
  rig.put("PeerAAAAAAAAAAAAAAAA", closed_connection());
  ASSERT_TRUE(rig.tasks.try_spawn(monitor_peers(rig.monitor)));

  rig.advance(std::chrono::seconds(1));
  EXPECT_TRUE(rig.dialled.empty()) << "the first cycle starts after 2 s";
  rig.advance(std::chrono::seconds(1));

  EXPECT_EQ(rig.dialled, std::vector<std::string>{"10.0.0.5:9001"});
  auto entry = rig.table_entry("PeerAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->is_open());
  EXPECT_TRUE(log.has("🧹 [ZOMBIE SWEEP] Removed 1 dead connections from active_connections: [\"PeerAAAAAAAA\"]",
                      Level::warn));
  EXPECT_TRUE(log.has("🔁 Attempting to reconnect to 1 peers", Level::warn));
  EXPECT_TRUE(log.has("✅ Connected to peer PeerAAAAAAAAAAAAAAAA at 10.0.0.5:9001", Level::info));

  log.clear();
  rig.advance(std::chrono::seconds(2));
  EXPECT_EQ(rig.dialled.size(), 1u) << "a live connection is left alone";
  EXPECT_TRUE(log.lines().empty());
}

TEST(PeerMonitor, ThreeFailedAttemptsPauseOneThenTwoSeconds) {
  MonitorRig rig;
  rig.refuse = true;
  rig.add_peer("PeerB", kMonitoredAddr);
  test_support::CapturedLog log;
  std::optional<bool> outcome;
  auto attempt = [](std::shared_ptr<const PeerMonitor> monitor, std::optional<bool>* out) -> Task<void> {
    *out = co_await reconnect_peer_with_attempts(monitor, "PeerB");
  };
  ASSERT_TRUE(rig.tasks.try_spawn(attempt(rig.monitor, &outcome)));
  rig.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(rig.dialled.size(), 1u);
  rig.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.dialled.size(), 2u);
  rig.advance(std::chrono::seconds(2));
  ASSERT_EQ(outcome, false);
  EXPECT_EQ(rig.dialled.size(), 3u);
  EXPECT_EQ(log.count("⚠️ Connection failed to PeerB at 10.0.0.5:9001: refused"), 3u);
  EXPECT_TRUE(log.has("⏳ Retrying in 1s...", Level::info));
  EXPECT_TRUE(log.has("⏳ Retrying in 2s...", Level::info));
  EXPECT_EQ(log.count("⏳ Retrying in"), 2u);
}

TEST(PeerMonitor, ReconnectPeersSkipsSelfAndPeersWithoutAnAddress) {
  MonitorRig rig;
  rig.add_peer("NoAddress", std::nullopt);
  rig.add_peer("Live", kMonitoredAddr, nullptr);
  rig.put("Live", make_memory_connection(kMonitoredAddr));
  test_support::CapturedLog log;
  auto ids = std::make_shared<PeerIdSet>(std::set<std::string>{"NoAddress", "Live", "Unknown", rig.own});
  auto failed = rig.run(reconnect_peers(rig.monitor, ids));
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(rig.dialled.empty());
  EXPECT_TRUE(log.has("Skipping peer NoAddress during reconnect: no QUIC address known. Will not attempt QUIC connect.",
                      Level::warn));
  EXPECT_TRUE(log.has("Skipping peer Unknown during reconnect", Level::warn));
  EXPECT_TRUE(log.has("🔁 Skipping reconnect for Live, already connected.", Level::debug));
  // Asked directly, this node succeeds without a dial.
  EXPECT_TRUE(rig.run(reconnect_peer_with_attempts(rig.monitor, rig.own)));
  EXPECT_TRUE(rig.dialled.empty());
}

}  // namespace
}  // namespace velta::network
