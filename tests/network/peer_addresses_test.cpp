#include "network/peer_addresses.hpp"

#include <gtest/gtest.h>

namespace velta::network {
namespace {

IpAddr addr_ip(const char* text) { return *IpAddr::parse(text); }
SocketAddr sock_at(const char* text) { return *SocketAddr::parse(text); }

TEST(AdvertisedAddrForPeer, EndpointPiecesLocalPeersAndFallbacks) {
  HandshakeSettings configured;
  configured.config_loaded = true;
  configured.configured_udp_port = 8001;
  configured.config_node_ip = "10.0.0.5";

  struct Case {
    const char* name;
    const char* peer;
    std::optional<std::string> public_endpoint;
    std::optional<std::string> config_public_endpoint;
    std::optional<std::string> confirmed;
    std::optional<std::string> advertised;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"one piece takes the UDP port", "44.1.2.3", "203.0.113.5", {}, {}, "0.0.0.0:9001", "203.0.113.5:8001"},
      {"host and port unchanged", "44.1.2.3", "203.0.113.5:9001", {}, {}, {}, "203.0.113.5:9001"},
      {"three pieces keep two", "44.1.2.3", "a:b:c", {}, {}, {}, "a:b"},
      {"IPv6 literal unchanged", "44.1.2.3", "2001:db8::1", {}, {}, {}, "2001:db8::1"},
      {"blanks ignored", "44.1.2.3", "   ", {}, {}, "0.0.0.0:9001", "0.0.0.0:9001"},
      {"configured endpoint", "44.1.2.3", {}, "198.51.100.9", {}, {}, "198.51.100.9:8001"},
      {"confirmed IP with the advertised port", "44.1.2.3", {}, {}, "198.51.100.20", "0.0.0.0:9005",
       "198.51.100.20:9005"},
      {"confirmed IP without an address", "44.1.2.3", {}, {}, "198.51.100.20", {}, "198.51.100.20:8001"},
      {"local peer gets node_ip", "172.20.1.1", "203.0.113.5", {}, {}, "0.0.0.0:9005", "10.0.0.5:9005"},
      {"172.32 is public", "172.32.0.1", "203.0.113.5", {}, {}, "0.0.0.0:9005", "203.0.113.5:8001"},
      {"loopback peer", "127.0.0.1", "203.0.113.5", {}, {}, {}, "10.0.0.5:8001"},
  };
  for (const auto& c : cases) {
    HandshakeSettings s = configured;
    s.public_endpoint_env = c.public_endpoint;
    s.config_public_endpoint = c.config_public_endpoint;
    EXPECT_EQ(advertised_addr_for_peer(addr_ip(c.peer), c.advertised, s, c.confirmed), c.expected) << c.name;
  }
  // Without a configuration a local peer gets the advertised address unchanged.
  HandshakeSettings bare;
  EXPECT_EQ(advertised_addr_for_peer(addr_ip("192.168.1.2"), "1.1.1.1:9001", bare, std::nullopt), "1.1.1.1:9001");
  EXPECT_EQ(advertised_addr_for_peer(addr_ip("::1"), std::nullopt, bare, std::nullopt), std::nullopt);
}

TEST(ChooseDialAddr, AdvertisedOnlyBetweenPublicAddresses) {
  struct Case {
    const char* observed;
    std::optional<std::string> advertised;
    std::uint16_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"203.0.113.9:5000", "198.18.0.5:9001", 9001, "203.0.113.9:9001"},  // documentation range observed
      {"44.1.2.3:5000", "45.6.7.8:9100", 9001, "45.6.7.8:9001"},
      {"44.1.2.3:5000", "45.6.7.8:9100", 0, "45.6.7.8:9100"},
      {"10.0.0.7:5000", "45.6.7.8:9100", 0, "10.0.0.7:9100"},
      {"44.1.2.3:5000", "node.example:9100", 0, "44.1.2.3:5000"},
      {"44.1.2.3:5000", std::nullopt, 0, "44.1.2.3:5000"},
      {"44.1.2.3:5000", "169.254.1.1:9100", 0, "169.254.1.1:9100"},  // link-local v4 counts as public here
      {"44.1.2.3:5000", "192.168.1.1:9100", 0, "44.1.2.3:9100"},
      {"[2001:db8::7]:5000", "[2001:db8::9]:9100", 0, "[2001:db8::9]:9100"},
      {"[2001:db8::7]:5000", "[fe80::1]:9100", 0, "[2001:db8::7]:9100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_dial_addr(sock_at(c.observed), c.advertised, c.port), sock_at(c.expected))
        << c.observed << " " << c.advertised.value_or("-");
  }
}

TEST(ExternalAddrEvidence, TwoReportsConfirmAHost) {
  struct Case {
    const char* name;
    std::vector<std::string> reports;
    std::optional<std::string> local;
    std::optional<std::string> host;
    bool behind_nat;
  };
  const Case cases[] = {
      {"one report only counts", {"198.51.100.20:40312"}, std::nullopt, std::nullopt, false},
      {"two ports of one host", {"198.51.100.20:40312", "198.51.100.20:51000"}, std::nullopt, "198.51.100.20", true},
      {"NODE_IP is the host", {"198.51.100.20:1", "198.51.100.20:2"}, "198.51.100.20", "198.51.100.20", false},
      {"another local address", {"198.51.100.20:1", "198.51.100.20:2"}, "10.0.0.5", "198.51.100.20", true},
      {"an empty local address", {"198.51.100.20:1", "198.51.100.20:2"}, "", "198.51.100.20", false},
      {"private host", {"10.1.1.1:1", "10.1.1.1:2"}, std::nullopt, "10.1.1.1", false},
      {"bracketed IPv6", {"[2001:db8::1]:9001", "[2001:db8::1]:9002"}, std::nullopt, "[2001:db8::1]", false},
      {"empty texts are ignored", {"", ""}, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ExternalAddrEvidence evidence;
    std::optional<ExternalAddrEvidence::Confirmation> confirmed;
    for (const auto& report : c.reports) {
      if (auto got = evidence.record(report, c.local)) confirmed = got;
    }
    EXPECT_EQ(evidence.confirmed_ip(), c.host) << c.name;
    ASSERT_EQ(confirmed.has_value(), c.host.has_value()) << c.name;
    if (confirmed) {
      EXPECT_EQ(confirmed->behind_nat, c.behind_nat) << c.name;
    }
  }
}

TEST(ExternalAddrEvidence, TheFirstConfirmationStaysAndNewHostsStopAtTheCap) {
  ExternalAddrEvidence evidence;
  evidence.record("1.1.1.1:1", std::nullopt);
  EXPECT_TRUE(evidence.record("1.1.1.1:2", std::nullopt));
  evidence.record("2.2.2.2:1", std::nullopt);
  EXPECT_FALSE(evidence.record("2.2.2.2:2", std::nullopt));
  EXPECT_EQ(evidence.confirmed_ip(), "1.1.1.1");
  EXPECT_EQ(evidence.report_count("2.2.2.2"), 2u);

  for (std::size_t i = evidence.host_count(); i < ExternalAddrEvidence::kMaxHosts; ++i) {
    evidence.record("10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1", std::nullopt);
  }
  EXPECT_EQ(evidence.host_count(), ExternalAddrEvidence::kMaxHosts);
  evidence.record("3.3.3.3:1", std::nullopt);
  EXPECT_EQ(evidence.host_count(), ExternalAddrEvidence::kMaxHosts);
  EXPECT_EQ(evidence.report_count("3.3.3.3"), 0u);
  evidence.record("2.2.2.2:3", std::nullopt);  // known hosts still count
  EXPECT_EQ(evidence.report_count("2.2.2.2"), 3u);
}

TEST(BootstrapKeyMatchesIp, WholeIpPartOnly) {
  struct Case {
    const char* key;
    const char* ip;
    bool matches;
  };
  const Case cases[] = {
      {"bootstrap_10.0.0.1_9001", "10.0.0.1", true},
      {"bootstrap_10.0.0.12_9001", "10.0.0.1", false},
      {"bootstrap_198.51.100.7_9001", "198.51.100.7", true},
      {"bootstrap_[2001:db8::1]_9001", "2001:db8::1", true},
      {"bootstrap_2001:db8::1_9001", "2001:db8::1", true},
      {"peer_10.0.0.1_9001", "10.0.0.1", false},
      {"bootstrap_10.0.0.1", "10.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bootstrap_key_matches_ip(c.key, addr_ip(c.ip)), c.matches) << c.key;
}

TEST(PeerAddressClasses, LocalAndDialable) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // address, local, dialable-public
      {"10.1.2.3", true, false},      {"127.0.0.1", true, false},        {"169.254.3.4", true, true},
      {"172.16.0.1", true, false},    {"172.31.255.255", true, false},   {"172.32.0.1", false, true},
      {"192.168.0.1", true, false},   {"0.0.0.0", false, false},         {"255.255.255.255", false, false},
      {"224.0.0.1", false, false},    {"192.0.2.1", false, false},       {"198.51.100.1", false, false},
      {"203.0.113.1", false, false},  {"8.8.8.8", false, true},          {"::", true, false},
      {"::1", true, false},           {"fe80::1", false, false},         {"ff02::1", false, false},
      {"2001:db8::1", false, true},    {"fd00::1", false, false},
  };
  for (const auto& [text, local, dialable] : cases) {
    EXPECT_EQ(is_local_ip(addr_ip(text)), local) << text;
    EXPECT_EQ(is_dialable_public(addr_ip(text)), dialable) << text;
  }
}

}  // namespace
}  // namespace velta::network
