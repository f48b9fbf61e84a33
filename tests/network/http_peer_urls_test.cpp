#include "network/http_peer_urls.hpp"

#include <gtest/gtest.h>

#include <map>

#include "node/config.hpp"

namespace velta::network {
namespace {

using Urls = std::vector<std::string>;

TEST(HttpPeerUrls, EntryRules) {
  struct Case {
    const char* entry;
    Urls expected;
  };
  const Case cases[] = {
      {"3xkeyText@10.0.0.7:8899", {"http://10.0.0.7:8899"}},
      {"a@b@ 10.0.0.8:1 ", {"http://10.0.0.8:1"}},
      {"http://10.0.0.7:8545/eth/", {"http://10.0.0.7:8545"}},
      {"http://10.0.0.7:8545/eth/eth", {"http://10.0.0.7:8545"}},
      {"https://node.example/eth", {"https://node.example"}},
      {"10.0.0.7:8545/eth", {"http://10.0.0.7:8545/eth"}},
      {"HTTP://10.0.0.7", {"http://HTTP://10.0.0.7"}},
      {"  ", {}},
      {"", {}},
      {"10.0.0.9///", {"http://10.0.0.9"}},
  };
  for (const auto& c : cases) {
    Urls urls;
    push_http_peer_url(urls, c.entry);
    EXPECT_EQ(urls, c.expected) << c.entry;
  }
}

TEST(HttpPeerUrls, EnvironmentListsThenConfigurationInFirstSeenOrder) {
  const std::map<std::string, std::string> vars{
      {"VELTA_EVM_WRITE_FORWARD_PEERS", "10.0.0.7:8899,,http://10.0.0.8:1,"},
      {"VELTA_SYNC_HTTP_EXTRA_PEERS", "http://10.0.0.7:8899"},
      {"VELTA_RECOVERY_SNAPSHOT_PEERS", "10.0.0.9:2"},
  };
  const EnvRead env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  node::NodeConfig config;
  config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.1.1", 9001, 8001, std::nullopt});
  config.local_peers.push_back(node::BootstrapNode{"10.0.1.2", 9003, 8003, std::uint16_t{8913}});
  config.local_peers.push_back(node::BootstrapNode{"10.0.0.9", 9005, 8005, std::uint16_t{2}});
  const Urls expected{"http://10.0.0.7:8899", "http://10.0.0.8:1", "http://10.0.0.9:2", "http://10.0.1.1:8901",
                      "http://10.0.1.2:8913"};
  EXPECT_EQ(http_peer_urls(env, &config), expected);
  // Without a loaded configuration only the environment counts.
  EXPECT_EQ(http_peer_urls(env, nullptr), (Urls{"http://10.0.0.7:8899", "http://10.0.0.8:1", "http://10.0.0.9:2"}));
}

}  // namespace
}  // namespace velta::network
