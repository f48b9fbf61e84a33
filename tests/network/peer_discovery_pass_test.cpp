#include "network/peer_discovery_pass.hpp"

#include <gtest/gtest.h>

#include "network/memory_connection.hpp"
#include "network/quic_transport.hpp"
#include "registry_fixture.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using test_support::CapturedLog;
using util::log::Level;

struct PassRig {
  testing::HandClockRegistry registry;
  std::optional<std::string> discover_error;
  std::vector<std::string> failing;
  std::vector<std::vector<std::string>> reconnects;
  int discovered = 0;

  std::shared_ptr<const PeerDiscoveryPass> pass() {
    auto p = std::make_shared<PeerDiscoveryPass>();
    p->transport = registry.transport;
    p->peers = registry.manager;
    p->discover = [this]() -> Result<void, std::string> {
      ++discovered;
      if (discover_error) return Err(*discover_error);
      return {};
    };
    p->reconnect = [this](std::vector<std::string> ids) -> runtime::Task<std::vector<std::string>> {
      reconnects.push_back(ids);
      std::vector<std::string> failed;
      for (const auto& id : ids) {
        if (std::find(failing.begin(), failing.end(), id) != failing.end()) failed.push_back(id);
      }
      co_return failed;
    };
    return p;
  }
  void add_peer(const std::string& id) { registry.add(PeerInfo(id, registry.t)); }
  void connect(const std::string& id, std::shared_ptr<QuicConnection> connection) {
    auto table = runtime::run_to_completion(registry.transport->active_connections.write());
    (*table)[id] = std::move(connection);
  }
  void run(std::uint32_t number) { runtime::run_to_completion(run_discovery_pass(pass(), number)); }
};

TEST(PeerDiscoveryPass, NoPeersMeansAllConnected) {
  PassRig rig;
  CapturedLog log("info");
  rig.run(0);
  EXPECT_EQ(rig.discovered, 1);
  EXPECT_TRUE(rig.reconnects.empty());
  EXPECT_TRUE(log.contains("All known peers appear to be connected."));
  EXPECT_TRUE(log.has("[startup] Peer discovery/connect pass complete", Level::info));
}

TEST(PeerDiscoveryPass, ListsPeersWithoutALiveConnection) {
  PassRig rig;
  for (const char* id : {"Alive", "Closed", "Missing", "Empty"}) rig.add_peer(id);
  rig.connect("Alive", make_memory_connection());
  auto closed = make_memory_connection();
  closed->close(0, "gone");
  rig.connect("Closed", closed);
  rig.connect("Empty", nullptr);
  rig.failing = {"Missing"};
  CapturedLog log("info");
  rig.run(3);
  ASSERT_EQ(rig.reconnects.size(), 1U);
  std::vector<std::string> listed = rig.reconnects[0];
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Closed", "Empty", "Missing"}));
  EXPECT_TRUE(log.has("Attempting to connect to 3 disconnected peers.", Level::info));
  EXPECT_TRUE(log.has("Failed to reconnect to 1 peers.", Level::warn));
  EXPECT_FALSE(log.contains("pass complete"));  // pass 3 reports nothing
}

TEST(PeerDiscoveryPass, ReportLinesFollowThePassNumber) {
  PassRig rig;
  CapturedLog log("info");
  for (std::uint32_t n = 0; n <= 10; ++n) rig.run(n);
  EXPECT_EQ(log.count("[startup] Peer discovery/connect pass complete"), 1U);
  EXPECT_EQ(log.count("[periodic] Peer discovery/connect pass complete"), 2U);  // 5 and 10
  EXPECT_EQ(rig.discovered, 11);

  rig.discover_error = "Invalid QUIC address x: invalid socket address syntax";
  CapturedLog failures("info");
  rig.run(0);
  rig.run(7);
  EXPECT_TRUE(failures.has("[startup] discover_and_connect_peers failed: Invalid QUIC address x: invalid socket address syntax",
                           Level::warn));
  EXPECT_TRUE(failures.has("[periodic] discover_and_connect_peers failed: Invalid QUIC address x: invalid socket address syntax",
                           Level::warn));
  EXPECT_FALSE(failures.contains("All known peers"));
}

}  // namespace
}  // namespace velta::network
