#include "startup/udp_startup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/gossip_socket.hpp"
#include "network/udp_receive.hpp"
#include "network/udp_socket.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using util::log::Level;

struct UdpStartupRig {
  UdpStartupRig() {
    runtime::use_test_clock(ctx, clock);
    inputs.quic_listener_started = true;
    inputs.advertised_address = "10.1.2.3:8001";
    inputs.gossip_udp_port = 8001;
    inputs.quic_port = 9001;
    inputs.node_id = "ConfiguredNodeId";
  }
  ~UdpStartupRig() { runtime::run_to_completion(ctx, tasks.stop()); }

  UdpStartupServices services() {
    UdpStartupServices s;
    s.socket = [this]() -> Result<std::shared_ptr<network::UdpSocket>> {
      ++socket_calls;
      if (!have_socket) return Err(std::string("❌ UDP_SOCKET not initialized"));
      return socket;
    };
    s.udp_allowed = [this] { return udp_allowed; };
    s.send_hello = [this](std::shared_ptr<network::UdpSocket>) -> runtime::Task<Status> {
      ++hellos;
      if (hello_fails) co_return Err(std::string("encode failed"));
      co_return Status{};
    };
    s.public_address = []() -> runtime::Task<Result<std::string>> { co_return Err(std::string("no discovery")); };
    s.receiver = [this](std::string public_ip) {
      receiver_ips.push_back(public_ip);
      network::UdpReceiveServices r;
      r.admit = [](const network::IpAddr&) { return true; };
      return std::make_shared<network::UdpReceiver>(ctx.get_executor(), std::move(r));
    };
    s.quic_bootstrap = [this]() -> runtime::Task<void> {
      ++bootstraps;
      co_return;
    };
    s.discovery_pass = [this](std::string reason, std::uint64_t pass) -> runtime::Task<void> {
      passes.emplace_back(std::move(reason), pass);
      co_return;
    };
    s.has_column_family = [this](std::string_view name) { return name == "validators_cf" && validators_cf; };
    return s;
  }

  Status bring_up() {
    Status out = runtime::run_to_completion(ctx, bring_up_udp_gossip(inputs, services(), tasks));
    ctx.poll();
    return out;
  }
  void advance(runtime::Duration by) {
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }

  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 16};
  UdpStartupInputs inputs;
  bool have_socket = true;
  bool udp_allowed = true;
  bool hello_fails = false;
  bool validators_cf = true;
  std::shared_ptr<network::GossipUdpSocket> gossip = network::bind_gossip_socket("127.0.0.1", 0).value();
  std::shared_ptr<network::UdpSocket> socket = network::shared_udp_socket(*gossip, ctx.get_executor()).value();
  int socket_calls = 0;
  int hellos = 0;
  int bootstraps = 0;
  std::vector<std::string> receiver_ips;
  std::vector<std::pair<std::string, std::uint64_t>> passes;
};

TEST(UdpStartup, BringsUpTheListenerAndTasksAfterTheHello) {
  CapturedLog log;
  UdpStartupRig rig;
  ASSERT_TRUE(rig.bring_up());
  EXPECT_EQ(rig.hellos, 1);
  // The hello IP is the advertised one, whatever the bind address.
  EXPECT_TRUE(log.has("Initial UDP gossip hello sent (ip=10.1.2.3, udp_port=8001)", Level::info));
  EXPECT_EQ(rig.receiver_ips, std::vector<std::string>{"127.0.0.1"});  // no public IP found
  EXPECT_TRUE(log.contains("Spawning UDP gossip listener task for port 8001"));
  EXPECT_TRUE(log.contains("Starting UDP gossip listener on port 8001"));
  EXPECT_EQ(rig.bootstraps, 1);
  EXPECT_FALSE(rig.passes.empty());
  EXPECT_TRUE(log.contains("Port status: QUIC listener=9001 UDP gossip=8001 (handshake=QUIC only)"));
  EXPECT_TRUE(log.contains("[IDENTITY AUDIT] Local runtime validator pubkey: ConfiguredNodeId"));
}

TEST(UdpStartup, QuicOnlySendsNoHelloYetStartsTheListener) {
  CapturedLog log;
  UdpStartupRig rig;
  rig.udp_allowed = false;
  ASSERT_TRUE(rig.bring_up());
  EXPECT_EQ(rig.hellos, 0);
  EXPECT_TRUE(log.has("QUIC-only transport enabled; skipping initial UDP gossip hello", Level::info));
  EXPECT_TRUE(log.contains("Starting UDP gossip listener on port 8001"));
}

TEST(UdpStartup, AFailedHelloIsWarnedAndStartUpGoesOn) {
  CapturedLog log;
  UdpStartupRig rig;
  rig.hello_fails = true;
  ASSERT_TRUE(rig.bring_up());
  EXPECT_TRUE(log.has("Failed to send initial UDP gossip hello: encode failed", Level::warn));
  EXPECT_EQ(rig.receiver_ips.size(), 1u);
}

TEST(UdpStartup, WithoutAQuicListenerOnlyTheIdentityAuditRuns) {
  CapturedLog log;
  UdpStartupRig rig;
  rig.inputs.quic_listener_started = false;
  rig.have_socket = false;  // not even asked for
  ASSERT_TRUE(rig.bring_up());
  EXPECT_EQ(rig.socket_calls, 0);
  EXPECT_EQ(rig.hellos, 0);
  EXPECT_TRUE(rig.receiver_ips.empty());
  EXPECT_EQ(rig.bootstraps, 0);
  EXPECT_TRUE(rig.passes.empty());
  EXPECT_FALSE(log.contains("Port status"));
  EXPECT_TRUE(log.contains("[IDENTITY AUDIT] Local runtime validator pubkey: ConfiguredNodeId"));
}

TEST(UdpStartup, AMissingGossipSocketEndsStartUp) {
  CapturedLog log;
  UdpStartupRig rig;
  rig.have_socket = false;
  const Status st = rig.bring_up();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "UDP socket bind failed: ❌ UDP_SOCKET not initialized");
  EXPECT_TRUE(log.has("Failed to bind UDP socket: ❌ UDP_SOCKET not initialized - gossip will be disabled", Level::error));
  EXPECT_EQ(rig.hellos, 0);
  EXPECT_TRUE(rig.receiver_ips.empty());
  EXPECT_FALSE(log.contains("IDENTITY AUDIT"));
}

TEST(UdpStartup, IdentityAuditLines) {
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    CapturedLog log;
    UdpStartupRig rig;
    rig.inputs.quic_listener_started = false;
    rig.validators_cf = present;
    ASSERT_TRUE(rig.bring_up());
    EXPECT_EQ(log.has("[IDENTITY AUDIT] VALIDATORS_CF present (detailed scan skipped)", Level::info), present);
    EXPECT_EQ(log.has("[IDENTITY AUDIT] VALIDATORS_CF missing; will initialize fresh", Level::warn), !present);
    EXPECT_TRUE(log.contains("[GENESIS] Genesis validator auto-creation DISABLED"));
    EXPECT_EQ(log.count(std::string(63, '-')), 2u);
    EXPECT_TRUE(log.contains("[QUELLON] Initializing Quellon-style validator system..."));
  }
}

TEST(UdpStartup, DiscoveryPassesAndStatusLinesFollowTheClock) {
  CapturedLog log;
  UdpStartupRig rig;
  ASSERT_TRUE(rig.bring_up());
  using Pass = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(rig.passes, (std::vector<Pass>{{"startup", 0}, {"periodic", 1}}));
  EXPECT_EQ(log.count("Port status:"), 1u);
  rig.advance(29s);
  EXPECT_EQ(rig.passes.size(), 2u);
  rig.advance(1s);
  EXPECT_EQ(rig.passes.back(), (Pass{"periodic", 2}));
  rig.advance(30s);
  EXPECT_EQ(rig.passes.back(), (Pass{"periodic", 3}));
  EXPECT_EQ(log.count("Port status:"), 2u);
  rig.advance(60s);
  EXPECT_EQ(rig.passes.back(), (Pass{"periodic", 5}));
  EXPECT_EQ(log.count("Port status:"), 3u);
}

}  // namespace
}  // namespace velta::startup
