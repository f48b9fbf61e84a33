#include "network/network_startup_tasks.hpp"

#include <gtest/gtest.h>

#include <map>

#include "network/memory_connection.hpp"
#include "node/config.hpp"
#include "registry_fixture.hpp"
#include "runtime/timer.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::RegistryRig;
using util::log::Level;

// Each connect takes one second of the test clock, then answers from `answers` by address.
struct BootstrapRig : RegistryRig {
  ConnectAndHandshake connect() {
    return [this](std::string address) -> runtime::Task<Result<std::string, std::string>> {
      dialled.push_back(address);
      ++in_flight;
      max_in_flight = std::max(max_in_flight, in_flight);
      co_await runtime::sleep(1s);
      --in_flight;
      co_return answers.at(address);
    };
  }
  void start(std::vector<node::BootstrapNode> entries) {
    ASSERT_TRUE(tasks.try_spawn([](BootstrapRig* rig, std::vector<node::BootstrapNode> list) -> runtime::Task<void> {
      co_await quic_bootstrap_task(std::move(list), rig->manager, rig->connect());
      rig->done = true;
    }(this, std::move(entries))));
    ctx.poll();
  }
  std::map<std::string, Result<std::string, std::string>> answers;
  std::vector<std::string> dialled;
  int in_flight = 0;
  int max_in_flight = 0;
  bool done = false;
};

// The lines of the task, without the registry's own state lines.
std::vector<std::string> task_lines(const test_support::CapturedLog& log) {
  std::vector<std::string> out;
  for (auto& line : log.messages()) {
    if (!line.starts_with("[PeerManager]")) out.push_back(std::move(line));
  }
  return out;
}

TEST(QuicBootstrapTask, AnEmptyListGivesOneLineAndNoPhaseEnd) {
  BootstrapRig rig;
  test_support::CapturedLog log;
  rig.start(quic_bootstrap_list(node::NodeConfig{}));
  EXPECT_TRUE(rig.done);
  EXPECT_TRUE(rig.dialled.empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"No QUIC bootstrap nodes configured."});
}

TEST(QuicBootstrapTask, DialsBootstrapThenLocalPeersOneAtATime) {
  BootstrapRig rig;
  rig.add(PeerInfo("Alpha111", rig.now));
  rig.add(PeerInfo("Bravo222", rig.now));
  rig.answers.emplace("10.0.0.1:9001", std::string("Alpha111"));    // equal ports: warned, still dialled
  rig.answers.emplace("seed.example:9002", std::string("Bravo222"));  // a host name: no UDP address
  rig.answers.emplace("10.0.0.3:9003", Err(std::string("TimedOut")));
  rig.answers.emplace("[::1]:9004", std::string("Ghost444"));  // not in the registry
  node::NodeConfig config;
  config.bootstrap_nodes = {{"10.0.0.1", 9001, 9001, {}}, {"seed.example", 9002, 8002, {}}};
  config.local_peers = {{"10.0.0.3", 9003, 8003, {}}, {"::1", 9004, 8004, {}}};

  test_support::CapturedLog log;
  rig.start(quic_bootstrap_list(config));
  for (std::size_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(rig.dialled.size(), n);
    rig.advance(1s);
  }
  ASSERT_TRUE(rig.done);
  EXPECT_EQ(rig.max_in_flight, 1);
  EXPECT_EQ(rig.dialled,
            (std::vector<std::string>{"10.0.0.1:9001", "seed.example:9002", "10.0.0.3:9003", "[::1]:9004"}));

  EXPECT_EQ(task_lines(log), (std::vector<std::string>{
                                "Initiating QUIC bootstrap (4 peers)…",
                                "Bootstrap node 10.0.0.1:9001 uses same port 9001 for QUIC & UDP – ensure clients dial "
                                "QUIC port",
                                "Outbound QUIC bootstrap success 10.0.0.1:9001 (peer_id: Alpha111)",
                                "Registered UDP address 10.0.0.1:9001 for bootstrap peer Alpha111",
                                "Outbound QUIC bootstrap success seed.example:9002 (peer_id: Bravo222)",
                                "Outbound QUIC bootstrap failed 10.0.0.3:9003: TimedOut",
                                "Outbound QUIC bootstrap success [::1]:9004 (peer_id: Ghost444)",
                                "Peer Ghost444 not found in peer_manager after successful handshake",
                                "QUIC bootstrap phase finished.",
                            }));
  EXPECT_TRUE(log.has("uses same port 9001", Level::warn));
  EXPECT_TRUE(log.has("bootstrap failed", Level::warn));
  EXPECT_TRUE(log.has("Ghost444 not found", Level::warn));

  EXPECT_EQ(rig.get("Alpha111").gossip_state->addr, addr("10.0.0.1:9001"));
  EXPECT_EQ(rig.get("Alpha111").udp_addr, addr("10.0.0.1:9001"));
  EXPECT_FALSE(rig.get("Bravo222").gossip_state);
  EXPECT_FALSE(rig.manager->peers().contains("Ghost444"));
}

// reconnect_peer dials through the registry's hook: a fresh connection, or `error`.
struct ConnectRig : RegistryRig {
  ConnectRig() {
    manager->hooks().dial = [this](std::shared_ptr<PeerManager>, StorageHandle, std::string peer_id,
                                   SocketAddr to) -> runtime::Task<Result<DialedPeer, std::string>> {
      dials.push_back(to);
      if (error) co_return Err(*error);
      co_return DialedPeer{make_memory_connection(to), peer_id};
    };
    PeerInfo known("Zed99999", now);  // sorts after this node: no tie-breaker wait
    known.quic_addr = addr("10.0.0.9:9001");
    add(known);
  }
  std::vector<SocketAddr> dials;
  std::optional<std::string> error;
};

TEST(BootstrapConnectTask, LogsTheOutcome) {
  const struct {
    const char* peer;
    std::optional<std::string> error;
    Level level;
    const char* line;
  } cases[] = {
      {"Zed99999", std::nullopt, Level::info, "[BOOTSTRAP CONNECT] Successfully connected to Zed99999"},
      {"Zed99999", "QUIC to 10.0.0.9:9001 failed: TimedOut", Level::warn,
       "[BOOTSTRAP CONNECT] Failed to connect to Zed99999: QUIC to 10.0.0.9:9001 failed: TimedOut"},
      {"Yak88888", std::nullopt, Level::warn,
       "[BOOTSTRAP CONNECT] Failed to connect to Yak88888: No peer found for Yak88888"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ConnectRig rig;
    rig.error = c.error;
    test_support::CapturedLog log;
    rig.run(bootstrap_connect_task(rig.manager, rig.store, c.peer));
    EXPECT_TRUE(log.has(c.line, c.level));
    EXPECT_EQ(log.count("[BOOTSTRAP CONNECT]"), 1u);
  }
}

TEST(PeerConnectTask, TheOwnIdIsNeverDialled) {
  ConnectRig rig;
  test_support::CapturedLog log;
  rig.run(peer_connect_task(rig.manager, rig.store, rig.own));
  EXPECT_TRUE(rig.dials.empty());
  EXPECT_TRUE(log.contains("Blocking self-connection attempt"));
}

}  // namespace
}  // namespace velta::network
