// The shipped localnet3 configurations let three validators share one machine: none of their
// ports (HTTP, the consensus port above it, QUIC, UDP) is another's, and each names the other
// two as its local peers by their ports.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "node/config_json.hpp"
#include "startup/http_swap.hpp"
#include "network/peer_http_port.hpp"
#include "startup/startup_helpers.hpp"

namespace velta::startup {
namespace {

std::vector<node::NodeConfig> shipped_localnet3_configs() {
  std::vector<node::NodeConfig> configs;
  for (int n = 1; n <= 3; ++n) {
    const auto path = std::filesystem::path(VELTA_SOURCE_DIR) / "config" / ("localnet3-validator" + std::to_string(n) + ".json");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto config = node::read_node_config_json(text.str());
    EXPECT_TRUE(config) << path;
    if (config) configs.push_back(*config);
  }
  return configs;
}

TEST(Localnet3Ports, NoTwoValidatorsShareAPort) {
  const auto configs = shipped_localnet3_configs();
  ASSERT_EQ(configs.size(), 3u);
  std::map<std::uint16_t, std::string> owner;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    const auto consensus = consensus_port_for(c.http_port);
    ASSERT_TRUE(consensus) << i;
    const std::pair<const char*, std::uint16_t> ports[] = {
        {"HTTP", c.http_port}, {"consensus", *consensus}, {"QUIC", c.port}, {"UDP", c.udp_port}};
    for (const auto& [what, port] : ports) {
      const std::string label = "validator " + std::to_string(i + 1) + " " + what;
      const auto [at, fresh] = owner.emplace(port, label);
      EXPECT_TRUE(fresh) << label << " takes port " << port << ", already " << at->second;
    }
  }
}

TEST(Localnet3Ports, EachValidatorNamesTheOtherTwoByTheirPorts) {
  const auto configs = shipped_localnet3_configs();
  ASSERT_EQ(configs.size(), 3u);
  for (std::size_t i = 0; i < configs.size(); ++i) {
    std::set<std::size_t> named;
    for (const auto& peer : configs[i].local_peers) {
      bool found = false;
      for (std::size_t j = 0; j < configs.size(); ++j) {
        const auto& other = configs[j];
        if (j == i || peer.quic != other.port || peer.udp != other.udp_port || peer.http != other.http_port) continue;
        EXPECT_EQ(peer.ip, configs[j].node_ip.value_or("")) << "validator " << i + 1 << " names " << j + 1;
        // A peer that announces no HTTP port is reached on the one its QUIC port gives.
        EXPECT_EQ(network::http_port_for_peer_port(peer.quic), other.http_port) << j + 1;
        found = named.insert(j).second;
      }
      EXPECT_TRUE(found) << "validator " << i + 1 << ": local peer " << peer.ip << " quic " << peer.quic << " udp "
                         << peer.udp << " names no other validator";
    }
    EXPECT_EQ(named.size(), 2u) << "validator " << i + 1;
  }
}

}  // namespace
}  // namespace velta::startup
