#include "network/peer_rpc_url.hpp"

#include <gtest/gtest.h>

#include "network/peer_manager.hpp"

namespace velta::network {
namespace {

std::optional<SocketAddr> rpc_url_addr(const char* text) { return SocketAddr::parse(text); }

TEST(PeerRpcUrl, DerivedFromTheRecord) {
  struct Case {
    std::optional<SocketAddr> quic;
    std::optional<SocketAddr> gossip;
    std::optional<std::uint16_t> http;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {rpc_url_addr("10.0.0.5:9001"), rpc_url_addr("10.0.0.6:8001"), 1024, "http://10.0.0.5:1024"},
      {rpc_url_addr("10.0.0.5:9001"), std::nullopt, 1023, "http://10.0.0.5:8901"},
      {rpc_url_addr("10.0.0.5:9000"), std::nullopt, std::nullopt, "http://10.0.0.5:8899"},
      {rpc_url_addr("10.0.0.5:8896"), std::nullopt, std::nullopt, "http://10.0.0.5:8080"},
      {rpc_url_addr("10.0.0.5:9003"), std::nullopt, std::nullopt, "http://10.0.0.5:8903"},
      {rpc_url_addr("10.0.0.5:12000"), std::nullopt, std::nullopt, "http://10.0.0.5:11900"},
      {rpc_url_addr("10.0.0.5:150"), std::nullopt, std::nullopt, std::nullopt},
      {rpc_url_addr("10.0.0.5:99"), std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, rpc_url_addr("10.0.0.6:8001"), std::nullopt, std::nullopt},
      {std::nullopt, rpc_url_addr("10.0.0.6:8001"), 8899, "http://10.0.0.6:8899"},
      {std::nullopt, std::nullopt, 8899, std::nullopt},
      {rpc_url_addr("[2001:db8::1]:9001"), std::nullopt, std::nullopt, "http://2001:db8::1:8901"},
  };
  for (const auto& c : cases) {
    PeerInfo peer = PeerInfo::with_addresses("peer", c.quic, c.gossip, PeerClock::time_point{});
    peer.advertised_http_port = c.http;
    EXPECT_EQ(derive_peer_rpc_url(peer), c.url) << (c.url ? *c.url : std::string("none"));
  }
}

}  // namespace
}  // namespace velta::network
