#include "network/peer_http_port.hpp"

#include <gtest/gtest.h>

namespace velta::network {
namespace {

TEST(PeerHttpPort, WellKnownPortsThenTheOffset) {
  struct Case {
    std::uint16_t peer;
    std::optional<std::uint16_t> http;
  };
  const Case cases[] = {{8896, 8080}, {8898, 8082}, {9000, 8899}, {9001, 8901}, {9003, 8903}, {9100, 9000},
                        {1124, 1024}, {1123, std::nullopt}, {80, std::nullopt}, {65535, 65435}};
  for (const auto& c : cases) EXPECT_EQ(http_port_for_peer_port(c.peer), c.http) << c.peer;
}

}  // namespace
}  // namespace velta::network
