#include "startup/advertised_address.hpp"

#include <gtest/gtest.h>

#include <map>

#include "node/config.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;

struct AdvertiseRig {
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> names{{"node.example", "198.51.100.44"}};
  int discoveries = 0;
  std::optional<std::string> discovered = std::string("203.0.113.99");

  AdvertisedAddress settle(const node::NodeConfig& config) {
    AdvertisedAddressSources sources;
    sources.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    sources.resolve = [this](const std::string& host, std::uint16_t) -> std::optional<std::string> {
      auto it = names.find(host);
      if (it == names.end()) return std::nullopt;
      return it->second;
    };
    sources.discover = [this]() -> runtime::Task<Result<std::string>> {
      ++discoveries;
      if (!discovered) co_return Err(std::string("no address"));
      co_return *discovered;
    };
    return runtime::run_to_completion(settle_advertised_address(config, sources));
  }
};

node::NodeConfig advertise_config(std::optional<std::string> public_endpoint, std::optional<std::string> node_ip) {
  node::NodeConfig config;
  config.port = 9011;
  config.udp_port = 8011;
  config.public_endpoint = std::move(public_endpoint);
  config.node_ip = std::move(node_ip);
  return config;
}

TEST(AdvertisedAddress, SourcesOfTheAdvertisedAddress) {
  struct Case {
    std::optional<std::string> public_endpoint;
    std::optional<std::string> node_ip;
    std::string ip;
    std::uint16_t udp;
    std::uint16_t quic;
    int discoveries;
  };
  const Case cases[] = {
      {"203.0.113.7:9000:9001", std::nullopt, "203.0.113.7", 9000, 9001, 0},
      {" 203.0.113.7 ", "10.0.0.1", "203.0.113.7", 8011, 9011, 0},
      {"203.0.113.7:udp:9001", std::nullopt, "203.0.113.7", 8011, 9001, 0},
      {"node.example:7000", std::nullopt, "198.51.100.44", 7000, 9011, 0},
      {"unknown.example", std::nullopt, "127.0.0.1", 8011, 9011, 0},
      {"   ", "10.0.0.1", "10.0.0.1", 8011, 9011, 0},
      {std::nullopt, "localhost", "127.0.0.1", 8011, 9011, 0},
      {std::nullopt, std::nullopt, "203.0.113.99", 8011, 9011, 1},
  };
  for (const auto& c : cases) {
    AdvertiseRig rig;
    const AdvertisedAddress got = rig.settle(advertise_config(c.public_endpoint, c.node_ip));
    const std::string label = c.public_endpoint.value_or("-") + " / " + c.node_ip.value_or("-");
    EXPECT_EQ(got.advertised_ip, c.ip) << label;
    EXPECT_EQ(got.advertised_udp_port, c.udp) << label;
    EXPECT_EQ(got.advertised_quic_port, c.quic) << label;
    EXPECT_EQ(got.advertised_address, c.ip + ":" + std::to_string(c.udp)) << label;
    EXPECT_EQ(got.gossip_udp_port, 8011) << label;
    EXPECT_EQ(rig.discoveries, c.discoveries) << label;
  }
  AdvertiseRig failing;
  failing.discovered.reset();
  EXPECT_EQ(failing.settle(advertise_config(std::nullopt, std::nullopt)).advertised_ip, "127.0.0.1");
}

TEST(AdvertisedAddress, LinesAndBindAddress) {
  AdvertiseRig rig;
  rig.env = {{"VELTA_NET_BIND_IP", "10.0.0.5"}};
  CapturedLog log("info");
  const AdvertisedAddress got = rig.settle(advertise_config("203.0.113.7:9000:9001", std::nullopt));
  EXPECT_EQ(got.bind_ip, "10.0.0.5");
  EXPECT_EQ(got.quic_bind_address, "10.0.0.5:9011");
  EXPECT_TRUE(log.contains("Configured node_ip: None"));
  EXPECT_TRUE(log.contains("Configured public_endpoint: Some(\"203.0.113.7:9000:9001\")"));
  EXPECT_TRUE(log.contains(
      "🌐 Using public_endpoint advertisement: host=203.0.113.7 udp=9000 quic=9001 (raw='203.0.113.7:9000:9001')"));
  EXPECT_TRUE(log.contains("📣 Advertised Address: 203.0.113.7:9000 (quic=9001) | bind=0.0.0.0:9011 (quic) / "
                           "0.0.0.0:8011 (udp)"));

  AdvertiseRig plain;
  CapturedLog second("info");
  const AdvertisedAddress defaults = plain.settle(advertise_config(std::nullopt, std::nullopt));
  EXPECT_EQ(defaults.quic_bind_address, "0.0.0.0:9011");
  EXPECT_TRUE(second.contains("No node_ip configured, determining public IP..."));
}

}  // namespace
}  // namespace velta::startup
