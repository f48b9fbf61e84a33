#include "network/address_helpers.hpp"

#include <gtest/gtest.h>

#include <map>

#include "network/env_table.hpp"
#include "network/private_ranges.hpp"
#include "network/socket_addr_asio.hpp"

namespace velta::network {
namespace {

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// The two private-address rules side by side: the range list and the host-text test.
TEST(AddressHelpers, PrivateRangesAndLocalHostsKeepTheirOwnRules) {
  struct Case {
    const char* text;           // host text for is_local_or_private_host
    const char* ip;             // address for the range list; nullptr: not an address
    bool in_ranges;
    bool local_or_private_host;
  };
  const Case cases[] = {
      {"172.16.0.1:80", "172.16.0.1", true, true},
      {"172.31.255.255:80", "172.31.255.255", true, true},
      {"172.32.0.0:80", "172.32.0.0", false, false},
      {"172.15.0.1:80", "172.15.0.1", false, false},
      {"[fd12::1]:80", "fd12::1", true, false},
      {"[fe80::1]:80", "fe80::1", true, false},
      {"100.64.0.1:80", "100.64.0.1", false, false},
      {"169.254.10.10:80", "169.254.10.10", false, true},
      {"169.1.0.1:80", "169.1.0.1", false, false},
      {"198.51.100.7:80", "198.51.100.7", false, false},
      {"10.1.2.3:9000", "10.1.2.3", true, true},
      {"[::1]:8080", "::1", true, true},
      {"::1", nullptr, false, false},  // bare: the host part is a lone colon
      {"[::1]", nullptr, false, false},  // no port: the cut leaves "[:"
      {"LocalHost:8080", nullptr, false, true},
      {"[localhost]", nullptr, false, true},
      {"localhost.example", nullptr, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_or_private_host(c.text), c.local_or_private_host) << c.text;
    if (c.ip) {
      EXPECT_EQ(in_private_ranges(to_asio_address(ip(c.ip))), c.in_ranges) << c.ip;
    }
  }
  EXPECT_FALSE(is_publicly_routable(to_asio_address(ip("198.51.100.7"))));
  EXPECT_TRUE(is_publicly_routable(to_asio_address(ip("169.254.10.10"))));
}

TEST(AddressHelpers, HostPartCutsAtTheLastColon) {
  EXPECT_EQ(host_part("[::1]:8080"), "[::1]");
  EXPECT_EQ(host_part("::1"), ":");
  EXPECT_EQ(host_part("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(host_part("10.0.0.1:80"), "10.0.0.1");
}

TEST(AddressHelpers, PublicEndpointTexts) {
  int resolver_calls = 0;
  const HostResolver resolver = [&](const std::string& host, std::uint16_t) -> std::optional<IpAddr> {
    ++resolver_calls;
    if (host == "node.example") return ip("203.0.113.9");
    return std::nullopt;
  };
  struct Case {
    const char* text;
    std::optional<PublicEndpoint> expected;
  };
  const Case cases[] = {
      {"203.0.113.5", PublicEndpoint{8001, ip("203.0.113.5"), 9001}},
      {"203.0.113.5:7000", PublicEndpoint{7000, ip("203.0.113.5"), 9001}},
      {"203.0.113.5:7000:7100", PublicEndpoint{7000, ip("203.0.113.5"), 7100}},
      {"203.0.113.5:x:7100", PublicEndpoint{8001, ip("203.0.113.5"), 7100}},
      {"203.0.113.5:70000", PublicEndpoint{8001, ip("203.0.113.5"), 9001}},
      {"203.0.113.5:+7000::extra", PublicEndpoint{7000, ip("203.0.113.5"), 9001}},
      {"node.example:7000", PublicEndpoint{7000, ip("203.0.113.9"), 9001}},
      {"no-such-host.invalid", std::nullopt},
      {"2001:db8::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_public_endpoint(c.text, 8001, 9001, resolver), c.expected) << c.text;
  EXPECT_EQ(resolver_calls, 3);
}

TEST(AddressHelpers, PublicIpOverride) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<IpAddr> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"NODE_IP", "10.1.2.3"}}, ip("10.1.2.3")},
      {{{"NODE_PUBLIC_IP", "not-an-address"}, {"NODE_IP", "10.1.2.3"}}, ip("10.1.2.3")},
      {{{"NODE_PUBLIC_IP", "203.0.113.7"}, {"NODE_IP", "10.1.2.3"}}, ip("203.0.113.7")},
      {{{"NODE_PUBLIC_IP", "203.0.113.7 "}}, std::nullopt},
      {{{"NODE_IP", "2001:db8::5"}}, ip("2001:db8::5")},
  };
  for (const auto& c : cases) EXPECT_EQ(public_ip_override(testing::env_reader(c.env)), c.expected);
}

TEST(AddressHelpers, LanInterfacePreference) {
  const InterfaceAddress lo{ip("127.0.0.1"), true};
  const InterfaceAddress lan{ip("192.168.1.4"), false};
  const InterfaceAddress pub{ip("198.51.100.9"), false};
  const InterfaceAddress v6_private{ip("fd00::4"), false};
  const InterfaceAddress v6_public{ip("2001:db8::4"), false};
  EXPECT_EQ(choose_lan_interface_ip({}), ip("127.0.0.1"));
  EXPECT_EQ(choose_lan_interface_ip({lo}), ip("127.0.0.1"));
  EXPECT_EQ(choose_lan_interface_ip({lo, lan}), ip("192.168.1.4"));
  EXPECT_EQ(choose_lan_interface_ip({lo, lan, pub}), ip("198.51.100.9"));
  EXPECT_EQ(choose_lan_interface_ip({lo, v6_private, v6_public}), ip("2001:db8::4"));
  EXPECT_EQ(choose_lan_interface_ip({v6_public, lan}), ip("192.168.1.4"));
  EXPECT_EQ(choose_lan_interface_ip({lo, v6_private}), ip("fd00::4"));
}

TEST(AddressHelpers, OutboundLocalIpOnLoopback) {
  EXPECT_EQ(outbound_local_ip("127.0.0.1:9"), ip("127.0.0.1"));
  EXPECT_EQ(outbound_local_ip("not an address"), std::nullopt);
  EXPECT_TRUE(lan_interface_ip().has_value());
}

}  // namespace
}  // namespace velta::network
