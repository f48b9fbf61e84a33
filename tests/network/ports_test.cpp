#include "network/ports.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "network/port_support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::network {
namespace {

using testing::free_port_block;
using testing::hold_port;
using test_support::ScopedEnv;

// Every allocation in these tests probes and binds on loopback only.
struct LoopbackEnv : ScopedEnv {
  LoopbackEnv()
      : ScopedEnv({{kNetBindIpVar, "127.0.0.1"},
                   {"STRICT_PORTS", std::nullopt},
                   {"HTTP_PORT", std::nullopt},
                   {"QUIC_PORT", std::nullopt},
                   {"UDP_PORT", std::nullopt}}) {}
};

TEST(PortRequest, ConfigurationValuesAndEnvironmentOverrides) {
  LoopbackEnv env;
  using nlohmann::json;
  const struct {
    const char* name;
    json config;
    std::vector<std::pair<const char*, std::optional<std::string>>> vars;
    PortRequest expected;
  } cases[] = {
      {"defaults", json::object(), {}, {{8899, 9001, 8001}, true}},
      {"configured", json{{"http_port", 8100}, {"port", 9100}, {"udp_port", 8101}, {"strict_ports", false}},
       {}, {{8100, 9100, 8101}, false}},
      {"above 65535 is invalid, never wrapped", json{{"http_port", 70000}}, {}, {{8899, 9001, 8001}, true}},
      {"negative, fraction, text", json{{"http_port", -1}, {"port", 9100.5}, {"udp_port", "8101"}}, {},
       {{8899, 9001, 8001}, true}},
      {"strict not a boolean", json{{"strict_ports", "false"}}, {}, {{8899, 9001, 8001}, true}},
      {"STRICT_PORTS false", json::object(), {{"STRICT_PORTS", "false"}}, {{8899, 9001, 8001}, false}},
      {"STRICT_PORTS 0", json::object(), {{"STRICT_PORTS", "0"}}, {{8899, 9001, 8001}, false}},
      {"STRICT_PORTS true cannot switch on", json{{"strict_ports", false}}, {{"STRICT_PORTS", "true"}},
       {{8899, 9001, 8001}, false}},
      {"STRICT_PORTS no", json::object(), {{"STRICT_PORTS", "no"}}, {{8899, 9001, 8001}, true}},
      {"HTTP_PORT +8900", json::object(), {{"HTTP_PORT", "+8900"}}, {{8900, 9001, 8001}, true}},
      {"HTTP_PORT 70000", json::object(), {{"HTTP_PORT", "70000"}}, {{8899, 9001, 8001}, true}},
      {"HTTP_PORT letters", json::object(), {{"HTTP_PORT", "abc"}}, {{8899, 9001, 8001}, true}},
      {"HTTP_PORT -1 and empty", json::object(), {{"HTTP_PORT", "-1"}, {"UDP_PORT", ""}}, {{8899, 9001, 8001}, true}},
      {"QUIC_PORT and UDP_PORT", json::object(), {{"QUIC_PORT", "9002"}, {"UDP_PORT", "8002"}},
       {{8899, 9002, 8002}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv vars;
    for (const auto& [name, value] : c.vars) vars.set(name, value);
    EXPECT_EQ(read_port_request(c.config), c.expected);
  }
}

struct Allocation {
  LoopbackEnv env;
  UdpSocketSlot slot;
  std::uint16_t http = free_port_block(7100);
  std::uint16_t quic = free_port_block(http + 1);
  std::uint16_t udp = free_port_block(quic + 1);

  nlohmann::json config() const { return {{"http_port", http}, {"port", quic}, {"udp_port", udp}}; }
};

TEST(AllocatePorts, FreePortsAreKeptAndOnlyTheGossipSocketStaysBound) {
  Allocation a;
  auto ports = allocate_ports(a.config(), a.slot);
  ASSERT_TRUE(ports) << ports.error();
  EXPECT_EQ(*ports, (AllocatedPorts{a.http, a.quic, a.udp}));
  ASSERT_TRUE(a.slot.socket);
  EXPECT_EQ(a.slot.socket->port(), a.udp);
  EXPECT_TRUE(is_port_available(a.http, "tcp", {}));
  EXPECT_TRUE(is_port_available(a.quic, "quic", {}));
  EXPECT_FALSE(is_port_available(a.udp, "udp", {}));
  EXPECT_FALSE(is_port_available(a.http, "sctp", {}));
  EXPECT_FALSE(is_port_available(a.http, "tcp", {a.http}));
}

TEST(AllocatePorts, StrictModeRefusesATakenQuicPortAndNonStrictSearchesFrom9001) {
  Allocation a;
  auto held = hold_port(a.quic, SocketKind::udp);
  ASSERT_TRUE(held);
  auto refused = allocate_ports(a.config(), a.slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("QUIC port {} reserved/unavailable and strict_ports=true; not changing port", a.quic));
  EXPECT_FALSE(a.slot.socket);

  ScopedEnv off("STRICT_PORTS", "false");
  std::uint16_t expected = kQuicRangeFirst;
  while (expected <= kQuicRangeLast && !is_port_available(expected, "quic", {})) ++expected;
  auto ports = allocate_ports(a.config(), a.slot);
  ASSERT_TRUE(ports) << ports.error();
  EXPECT_EQ(ports->quic, expected);
}

TEST(AllocatePorts, TakenHttpPortMovesToTheFirstFreeFallbackEvenWhenStrict) {
  Allocation a;
  auto held = hold_port(a.http, SocketKind::tcp_listener);
  auto held_8999 = hold_port(8999, SocketKind::tcp_listener);
  std::optional<std::uint16_t> expected;
  for (auto p : HTTP_FALLBACK_PORTS) {
    if (is_port_available(p, "tcp", {})) {
      expected = p;
      break;
    }
  }
  ASSERT_TRUE(expected);
  if (held_8999) {
    EXPECT_NE(*expected, 8999);
  }
  auto ports = allocate_ports(a.config(), a.slot);
  ASSERT_TRUE(ports) << ports.error();
  EXPECT_EQ(ports->http, *expected);
}

TEST(AllocatePorts, TakenQuicPortAboveTheRangeFailsWithTheRangeError) {
  Allocation a;
  auto held = hold_port(9995, SocketKind::udp);
  if (!held) GTEST_SKIP() << "port 9995 is in use on this machine";
  ScopedEnv off("STRICT_PORTS", "false");
  auto config = a.config();
  config["port"] = 9995;
  auto refused = allocate_ports(config, a.slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No available QUIC ports found in range 9001-9990");
}

TEST(AllocatePorts, PreboundGossipSocketIsReusedUnlessStrictAndDifferent) {
  Allocation a;
  auto socket = bind_gossip_socket("127.0.0.1", 0);
  ASSERT_TRUE(socket);
  a.slot.socket = *socket;
  const std::uint16_t bound = (*socket)->port();
  auto refused = allocate_ports(a.config(), a.slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Configured gossip UDP port {} does not match pre-bound UDP socket port {} "
                                         "and strict_ports=true",
                                         a.udp, bound));
  ScopedEnv off("STRICT_PORTS", "false");
  auto ports = allocate_ports(a.config(), a.slot);
  ASSERT_TRUE(ports) << ports.error();
  EXPECT_EQ(ports->udp, bound);
  EXPECT_EQ(a.slot.socket, *socket);
  EXPECT_TRUE(is_port_available(a.udp, "udp", {}));  // nothing else was bound
}

TEST(BindUdpSocket, MovesPastTakenPortsWithinTenAndReturnsTheHeldSocketAfterwards) {
  LoopbackEnv env;
  const std::uint16_t base = free_port_block(7600, 11);
  std::vector<SocketFd> held;
  for (std::uint16_t p = base; p < base + 3; ++p) held.push_back(std::move(*hold_port(p, SocketKind::udp)));
  UdpSocketSlot slot;
  EXPECT_FALSE(get_udp_socket(slot));
  EXPECT_EQ(get_udp_socket(slot).error(), "❌ UDP_SOCKET not initialized");
  auto socket = bind_udp_socket(base, slot);
  ASSERT_TRUE(socket) << socket.error().text;
  EXPECT_EQ((*socket)->port(), base + 3);
  auto again = bind_udp_socket(base + 5, slot);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *socket);
  EXPECT_EQ(*get_udp_socket(slot), *socket);
}

TEST(BindUdpSocket, TenTakenPortsFail) {
  LoopbackEnv env;
  const std::uint16_t base = free_port_block(7700, 10);
  std::vector<SocketFd> held;
  for (std::uint16_t p = base; p < base + 10; ++p) held.push_back(std::move(*hold_port(p, SocketKind::udp)));
  UdpSocketSlot slot;
  auto refused = bind_udp_socket(base, slot);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().address_in_use());
  EXPECT_EQ(refused.error().text, fmt::format("No available UDP ports found in range {}-{}", base, base + 9));
  EXPECT_FALSE(slot.socket);
}

}  // namespace
}  // namespace velta::network
