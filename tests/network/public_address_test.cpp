#include "network/public_address.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "network/clock_world.hpp"
#include "network/env_table.hpp"
#include "port_support.hpp"
#include "node/config.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using test_support::CapturedLog;

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Every source of the discovery faked; each records that it was asked.
struct DiscoveryRig {
  testing::ClockWorld world;
  std::map<std::string, std::string> env;
  std::optional<std::string> file_node_ip;
  std::optional<node::StunConfig> stun;
  std::map<std::string, std::vector<SocketAddr>> stun_servers;
  std::map<std::string, SocketAddr> stun_answers;  // server address text -> mapped address
  std::optional<IpAddr> lan = ip("192.168.1.4");
  std::map<std::string, Result<std::string, std::string>> echo;
  std::optional<IpAddr> outbound = ip("10.0.0.9");
  std::vector<std::string> asked;

  PublicAddressSources sources() {
    PublicAddressSources s;
    s.env = testing::env_reader(env);
    s.config_node_ip = [this](const std::string& path) {
      asked.push_back("config " + path);
      return file_node_ip;
    };
    s.cached_stun = [this] { return stun; };
    s.stun_lookup = [this](const std::string& server) {
      auto it = stun_servers.find(server);
      return it == stun_servers.end() ? std::vector<SocketAddr>{} : it->second;
    };
    s.stun_query = [this](SocketAddr server, runtime::Duration) -> runtime::Task<Result<SocketAddr, StunFailure>> {
      asked.push_back("stun " + server.to_string());
      auto it = stun_answers.find(server.to_string());
      if (it == stun_answers.end()) co_return Err(StunFailure{true, "timed out"});
      co_return it->second;
    };
    s.lan_ip = [this] {
      asked.push_back("lan");
      return lan;
    };
    s.http_get = [this](std::string_view url) -> Result<std::string, std::string> {
      asked.push_back("echo " + std::string(url));
      auto it = echo.find(std::string(url));
      if (it == echo.end()) return Err(std::string("unreachable"));
      return it->second;
    };
    s.outbound_ip = [this](std::string_view target) {
      asked.push_back("route " + std::string(target));
      return outbound;
    };
    return s;
  }
  IpAddr determine(std::optional<std::string> path = std::nullopt) {
    const PublicAddressSources s = sources();
    return world.run(determine_public_address(std::move(path), s));
  }
  static node::StunConfig stun_with(std::vector<std::string> servers) {
    node::StunConfig c;
    c.servers = std::move(servers);
    return c;
  }
};

TEST(PublicAddress, TestModeAndOverridesComeFirst) {
  {
    DiscoveryRig rig;
    rig.env = {{"FAST_TEST", ""}, {"NODE_IP", "203.0.113.7"}};
    CapturedLog log("info");
    EXPECT_EQ(rig.determine("node.json"), ip("127.0.0.1"));
    EXPECT_TRUE(rig.asked.empty());
    EXPECT_TRUE(log.contains("FAST_TEST: skipping external IP discovery; using 127.0.0.1"));
  }
  {
    DiscoveryRig rig;
    rig.env = {{"NODE_IP", "203.0.113.7"}};
    rig.stun = DiscoveryRig::stun_with({"stun.example:3478"});
    CapturedLog log("info");
    EXPECT_EQ(rig.determine("node.json"), ip("203.0.113.7"));
    EXPECT_TRUE(rig.asked.empty());
    EXPECT_TRUE(log.contains("🔧 NODE_IP override: 203.0.113.7"));
  }
  {
    DiscoveryRig rig;
    rig.file_node_ip = "0.0.0.0";
    CapturedLog log("info");
    EXPECT_EQ(rig.determine("node.json"), ip("0.0.0.0"));
    EXPECT_EQ(rig.asked, (std::vector<std::string>{"config node.json"}));
    EXPECT_TRUE(log.contains("🔧 node_ip from config: 0.0.0.0"));
  }
  {
    // An unparsable node_ip in the file is passed over silently.
    DiscoveryRig rig;
    rig.file_node_ip = "localhost";
    rig.stun = DiscoveryRig::stun_with({});
    EXPECT_EQ(rig.determine("node.json"), ip("192.168.1.4"));
  }
}

TEST(PublicAddress, WithoutStunTheLanAddressAnswers) {
  struct Case {
    std::optional<node::StunConfig> stun;
    const char* line;
  };
  node::StunConfig disabled = DiscoveryRig::stun_with({"stun.example:3478"});
  disabled.enabled = false;
  const Case cases[] = {
      {std::nullopt, "🚫 No cached config available, skipping STUN discovery"},
      {disabled, "🚫 STUN explicitly disabled (stun.enabled=false), skipping STUN discovery"},
      {DiscoveryRig::stun_with({}), "🚫 STUN servers list empty, skipping STUN discovery"},
  };
  for (const auto& c : cases) {
    DiscoveryRig rig;
    rig.stun = c.stun;
    CapturedLog log("info");
    EXPECT_EQ(rig.determine(), ip("192.168.1.4"));
    EXPECT_EQ(rig.asked, (std::vector<std::string>{"lan"}));
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("🏠 STUN disabled — using LAN interface IP: 192.168.1.4"));
  }
}

TEST(PublicAddress, StunSkipsPrivateMappingsAndSilentServers) {
  DiscoveryRig rig;
  rig.stun = DiscoveryRig::stun_with({"a.example:3478", "b.example:3478"});
  rig.stun_servers["a.example:3478"] = {*SocketAddr::parse("198.51.100.1:3478"), *SocketAddr::parse("198.51.100.2:3478")};
  rig.stun_servers["b.example:3478"] = {*SocketAddr::parse("198.51.100.3:3478")};
  rig.stun_answers["198.51.100.1:3478"] = *SocketAddr::parse("10.0.0.5:4000");
  rig.stun_answers["198.51.100.3:3478"] = *SocketAddr::parse("198.51.100.77:4000");
  CapturedLog log("info");
  EXPECT_EQ(rig.determine(), ip("198.51.100.77"));
  EXPECT_EQ(rig.asked, (std::vector<std::string>{"stun 198.51.100.1:3478", "stun 198.51.100.2:3478",
                                                 "stun 198.51.100.3:3478"}));
  EXPECT_TRUE(log.contains("🌐 Using configured STUN servers for IP discovery"));
  EXPECT_TRUE(log.contains("🌎 Public IP via STUN: 198.51.100.77"));
}

TEST(PublicAddress, DisabledStunFallsToEchoThenRouteThenInterfaces) {
  const std::string first(kIpEchoServices[0]);
  const std::string second(kIpEchoServices[1]);
  const std::string third(kIpEchoServices[2]);
  const std::string route(kOutboundRouteTarget);
  {
    DiscoveryRig rig;
    rig.env = {{"DISABLE_STUN", "TRUE"}};
    rig.stun = DiscoveryRig::stun_with({"a.example:3478"});
    rig.echo[first] = std::string("not an address");
    rig.echo[second] = std::string(" 10.1.1.1\n");
    rig.echo[third] = std::string(" 198.51.100.8\n");
    CapturedLog log("info");
    EXPECT_EQ(rig.determine(), ip("198.51.100.8"));
    EXPECT_EQ(rig.asked, (std::vector<std::string>{"echo " + first, "echo " + second, "echo " + third}));
    EXPECT_TRUE(log.contains("DISABLE_STUN set – skipping STUN public IP discovery"));
    EXPECT_TRUE(log.contains("🌎 Public IP via HTTP: 198.51.100.8"));
    EXPECT_TRUE(log.contains("STUN not available, using HTTP fallback: 198.51.100.8"));
  }
  {
    DiscoveryRig rig;
    rig.env = {{"DISABLE_STUN", "TRUE"}};
    rig.stun = DiscoveryRig::stun_with({"a.example:3478"});
    CapturedLog log("info");
    EXPECT_EQ(rig.determine(), ip("10.0.0.9"));
    EXPECT_EQ(rig.asked.back(), "route " + route);
    EXPECT_TRUE(log.contains("Using outbound IP: 10.0.0.9"));
  }
  {
    DiscoveryRig rig;
    rig.env = {{"DISABLE_STUN", "1"}};
    rig.stun = DiscoveryRig::stun_with({"a.example:3478"});
    rig.outbound.reset();
    CapturedLog log("info");
    EXPECT_EQ(rig.determine(), ip("192.168.1.4"));
    EXPECT_EQ(rig.asked, (std::vector<std::string>{"echo " + first, "echo " + second, "echo " + third,
                                                   "route " + route, "lan"}));
    EXPECT_TRUE(log.contains("Using interface IP: 192.168.1.4"));
  }
  {
    DiscoveryRig rig;
    rig.stun = DiscoveryRig::stun_with({"a.example:3478"});
    rig.outbound.reset();
    rig.lan.reset();
    CapturedLog log("info");
    EXPECT_EQ(rig.determine(), ip("127.0.0.1"));
    EXPECT_TRUE(log.contains("All IP detection failed; defaulting to 127.0.0.1"));
  }
}

// Serves one HTTP reply on 127.0.0.1 to the first connection.
class OneReplyHttpServer {
 public:
  explicit OneReplyHttpServer(std::string reply) : reply_(std::move(reply)) {
    socket_ = std::move(*testing::hold_port(0, SocketKind::tcp_listener));
    fd_ = socket_.get();
    port_ = *local_port(fd_);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~OneReplyHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  SocketFd socket_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string http_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(PublicAddress, IpEchoRequest) {
  {
    OneReplyHttpServer server(http_reply("198.51.100.8\n"));
    const auto reply = ip_echo_get(server.url());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, "198.51.100.8\n");
  }
  {
    OneReplyHttpServer server(http_reply(std::string(kIpEchoBodyCap + 1, '1')));
    const auto reply = ip_echo_get(server.url());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "reply body too long");
  }
  {
    OneReplyHttpServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(ip_echo_get(server.url()).has_value());
  }
}

}  // namespace
}  // namespace velta::network
