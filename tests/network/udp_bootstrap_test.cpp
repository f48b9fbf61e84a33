#include "network/udp_bootstrap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "network/gossip_codec.hpp"
#include "network/gossip_socket.hpp"
#include "network/udp_frame.hpp"
#include "network/udp_peer_registration.hpp"
#include "network/udp_socket.hpp"
#include "registry_fixture.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;
using testing::AddressSink;
using testing::PeerDatabase;

node::NodeConfig config_with_bootstrap(std::vector<node::BootstrapNode> nodes) {
  node::NodeConfig config;
  config.bootstrap_nodes = std::move(nodes);
  return config;
}

// A context that reads no process-wide state; `loads` counts configuration loads.
BootstrapHelloContext test_context(int& loads, std::optional<node::NodeConfig> file = node::NodeConfig{}) {
  BootstrapHelloContext context;
  context.node_id = "abc";
  context.config_path = "node.json";
  context.load_config = [&loads, file](const std::optional<std::string>&) -> Result<node::NodeConfig> {
    ++loads;
    if (!file) return Err(std::string("unreadable"));
    return *file;
  };
  context.udp_allowed = [] { return true; };
  return context;
}

void put_peer_keys(storage::Store& store, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) ASSERT_TRUE(store.put(store.cf(storage::PEERS_CF), key, std::string_view()));
}

TEST(UdpBootstrap, GoldenHelloDatagram) {
  const Bytes expected = {0xCF, 0xAB, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63, 0x41, 0x1F, 0x29, 0x23, 0xC3, 0x22};
  EXPECT_EQ(bootstrap_hello_datagram("abc", 8001, 9001, 8899).value(), expected);
}

TEST(UdpBootstrap, FirstSourceWithAddressesWins) {
  struct Case {
    const char* name;
    std::vector<std::string_view> stored;
    std::optional<node::NodeConfig> file;  // empty: unloadable
    std::optional<std::string> env;
    std::vector<std::string> expected;
    int loads;
    const char* line;
  };
  const auto from_file = config_with_bootstrap({{"10.0.0.7", 9001, 8001, std::nullopt}, {"::1", 9001, 8001, 8901}});
  const std::vector<Case> cases = {
      {"stored peers", {"10.0.0.2:8001", "10.0.0.3:8001"}, from_file, "10.0.0.9:8001",
       {"10.0.0.2:8001", "10.0.0.3:8001"}, 0,
       R"(Loaded 2 bootstrap nodes from RocksDB: ["10.0.0.2:8001", "10.0.0.3:8001"])"},
      {"configuration file", {}, from_file, "10.0.0.9:8001", {"10.0.0.7:8001", "::1:8001"}, 1,
       R"(Loaded 2 bootstrap nodes from config (Some("node.json")): ["10.0.0.7:8001", "::1:8001"])"},
      {"environment", {}, node::NodeConfig{}, " ,10.0.0.2:8001, ,10.0.0.3:8001,", {"10.0.0.2:8001", "10.0.0.3:8001"}, 1,
       R"(Loaded 2 bootstrap nodes from BOOTSTRAP_NODES: ["10.0.0.2:8001", "10.0.0.3:8001"])"},
      {"unloadable file", {}, std::nullopt, "10.0.0.2:8001", {"10.0.0.2:8001"}, 1,
       R"(Failed to load config from Some("node.json"))"},
      {"nothing", {}, node::NodeConfig{}, " , ", {}, 1, "No bootstrap nodes available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerDatabase db;
    for (auto key : c.stored) put_peer_keys(*db.store, {key});
    ScopedEnv env(kBootstrapNodesVar, c.env);
    int loads = 0;
    CapturedLog log;
    EXPECT_EQ(collect_bootstrap_addresses(db.store.get(), test_context(loads, c.file)), c.expected);
    EXPECT_EQ(loads, c.loads);
    EXPECT_TRUE(log.contains(c.line));
  }
}

// A loopback gossip socket that collects the datagrams it receives.
struct HelloCatcher {
  explicit HelloCatcher(boost::asio::io_context& io) : ctx(io) { tasks.try_spawn(collect()); }
  ~HelloCatcher() {
    tasks.cancel_all();
    ctx.poll();
  }

  runtime::Task<void> collect() {
    Bytes buffer(2048);
    for (;;) {
      auto receiving = socket->receive_from(std::span<std::uint8_t>(buffer));
      auto got = co_await std::move(receiving);
      if (got) received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->length));
    }
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", gossip->port()); }
  // Runs the context until `n` datagrams arrived, for at most 10 s.
  bool await_count(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (received.size() < n && std::chrono::steady_clock::now() < give_up) {
      ctx.restart();
      ctx.run_for(10ms);
    }
    return received.size() >= n;
  }

  boost::asio::io_context& ctx;
  std::shared_ptr<GossipUdpSocket> gossip = bind_gossip_socket("127.0.0.1", 0).value();
  std::shared_ptr<UdpSocket> socket = shared_udp_socket(*gossip, ctx.get_executor()).value();
  std::vector<Bytes> received;
  runtime::TaskGroup tasks{ctx.get_executor(), 1};
};

struct BootstrapRig {
  boost::asio::io_context ctx;
  HelloCatcher catcher{ctx};
  std::shared_ptr<GossipUdpSocket> own_gossip = bind_gossip_socket("127.0.0.1", 0).value();
  std::shared_ptr<UdpSocket> own = shared_udp_socket(*own_gossip, ctx.get_executor()).value();

  Status send(std::shared_ptr<storage::Store> store, BootstrapHelloContext context) {
    return runtime::run_to_completion(ctx, load_bootstrap_peers(own, std::move(store), 8001, std::move(context)));
  }
};

TEST(UdpBootstrap, SendsTheHelloToEveryParsableAddress) {
  BootstrapRig rig;
  PeerDatabase db;
  put_peer_keys(*db.store, {rig.catcher.address(), "NotAnAddress"});
  int loads = 0;
  CapturedLog log;
  ASSERT_TRUE(rig.send(db.store, test_context(loads)));
  ASSERT_TRUE(rig.catcher.await_count(1));
  EXPECT_EQ(rig.catcher.received[0], bootstrap_hello_datagram("abc", 8001, 9001, 8899).value());
  EXPECT_TRUE(log.contains("Invalid bootstrap peer address in config: NotAnAddress"));
  // No configuration cached: the fallback ports are advertised.
  EXPECT_TRUE(log.contains(fmt::format("Sent UDP Hello to {} (quic=9001, udp=8001, http=8899)", rig.catcher.address())));
}

TEST(UdpBootstrap, ConfiguredIpv6WithoutBracketsIsSkipped) {
  BootstrapRig rig;
  PeerDatabase db;
  int loads = 0;
  node::NodeConfig cached;
  cached.port = 9100;
  cached.http_port = 8950;
  auto context = test_context(loads, config_with_bootstrap({{"::1", 9001, 8001, std::nullopt}}));
  context.cached_config = cached;
  CapturedLog log;
  ASSERT_TRUE(rig.send(db.store, context));
  EXPECT_TRUE(log.has("Invalid bootstrap peer address in config: ::1:8001", util::log::Level::warn));
  EXPECT_FALSE(log.contains("Sent UDP Hello"));
}

TEST(UdpBootstrap, QuicOnlyReadsAndSendsNothing) {
  BootstrapRig rig;
  PeerDatabase db;
  put_peer_keys(*db.store, {rig.catcher.address()});
  int loads = 0;
  auto context = test_context(loads);
  context.udp_allowed = [] { return false; };
  CapturedLog log;
  ASSERT_TRUE(rig.send(db.store, context));
  EXPECT_TRUE(log.contains("[QUIC ONLY] Skipping UDP gossip hello bootstrap"));
  EXPECT_FALSE(log.contains("Loaded"));
  EXPECT_EQ(loads, 0);
}

TEST(UdpBootstrap, AddressRegisteredBeforeARestartGetsTheHelloAfterIt) {
  BootstrapRig rig;
  testing::HandClockRegistry registry;
  AddressSink sink;
  runtime::run_to_completion(register_udp_peer(registry.manager, rig.catcher.address(), sink.writer));
  sink.reopen();
  int loads = 0;
  CapturedLog log;
  ASSERT_TRUE(rig.send(sink.db.store, test_context(loads)));
  EXPECT_EQ(loads, 0);
  ASSERT_TRUE(rig.catcher.await_count(1));
  const auto frame = parse_udp_frame(rig.catcher.received[0]);
  ASSERT_TRUE(frame && frame->kind == UdpFrameKind::hello);
  EXPECT_EQ(decode_udp_hello(frame->payload).value().sender, "abc");
}

}  // namespace
}  // namespace velta::network
