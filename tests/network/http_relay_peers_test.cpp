#include "network/http_relay_peers.hpp"

#include <gtest/gtest.h>

namespace velta::network {
namespace {

TEST(HttpRelayPeerUrls, NormalisesAndDropsRepeats) {
  EXPECT_EQ(http_relay_peer_urls(" 10.0.0.7:8899/ , , https://relay.example:443// ,10.0.0.7:8899"),
            (std::vector<std::string>{"http://10.0.0.7:8899", "https://relay.example:443"}));
  EXPECT_EQ(http_relay_peer_urls(""), std::vector<std::string>{});
  EXPECT_EQ(http_relay_peer_urls("http://a:1,http://a:1/,b:2"),
            (std::vector<std::string>{"http://a:1", "http://b:2"}));
}

}  // namespace
}  // namespace velta::network
