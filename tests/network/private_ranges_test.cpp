#include "network/private_ranges.hpp"

#include <gtest/gtest.h>

namespace velta::network {
namespace {

TEST(PrivateRanges, EachRangeAndItsEdges) {
  struct Case {
    const char* ip;
    bool is_private;
  };
  const Case cases[] = {
      {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.1", false},       {"9.255.255.255", false},
      {"172.16.0.0", true},     {"172.20.1.1", true},     {"172.31.255.255", true},  {"172.32.0.0", false},
      {"172.32.0.1", false},    {"172.15.255.255", false}, {"192.168.1.10", true},   {"192.169.0.1", false},
      {"127.0.0.1", true},      {"128.0.0.1", false},     {"100.64.0.1", false},     {"169.254.10.10", false},
      {"8.8.8.8", false},       {"fd12::1", true},        {"fc00::", true},          {"fe00::1", false},
      {"fe80::1", true},        {"febf::1", true},        {"fec0::1", false},        {"::1", true},
      {"::2", false},           {"2001:db8::1", false},   {"::ffff:10.0.0.1", false}, {"::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_private_ranges(boost::asio::ip::make_address(c.ip)), c.is_private) << c.ip;
  }
}

}  // namespace
}  // namespace velta::network
