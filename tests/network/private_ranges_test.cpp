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

TEST(PrivateRanges, PubliclyRoutable) {
  struct Case {
    const char* ip;
    bool routable;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},           {"169.254.10.10", true},  {"100.64.0.1", true},
      {"0.0.0.0", false},         {"255.255.255.255", false},  {"255.255.255.254", true}, {"224.0.0.1", false},
      {"239.1.2.3", false},       {"223.255.255.255", true},   {"240.0.0.1", true},      {"192.0.2.1", false},
      {"192.0.3.1", true},        {"198.51.100.7", false},     {"198.51.101.7", true},   {"203.0.113.255", false},
      {"203.0.114.1", true},      {"192.168.1.10", false},     {"10.0.0.1", false},      {"172.16.5.4", false},
      {"127.0.0.1", false},       {"2606:4700::1", true},      {"::", false},            {"::1", false},
      {"ff02::1", false},         {"fe80::1", false},          {"fd12::1", false},       {"::ffff:10.0.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_publicly_routable(boost::asio::ip::make_address(c.ip)), c.routable) << c.ip;
  }
}

TEST(NameAllowed, EmptyListMembershipAndOverride) {
  const std::set<std::string, std::less<>> none;
  const std::set<std::string, std::less<>> ab{"a", "b"};
  const struct {
    const std::set<std::string, std::less<>>* list;
    const char* name;
    bool override_all;
    bool allowed;
  } cases[] = {
      {&none, "anything", false, true}, {&ab, "a", false, true},  {&ab, "b", false, true},
      {&ab, "c", false, false},         {&ab, "A", false, false}, {&ab, "c", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_allowed(c.name, *c.list, c.override_all), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace velta::network
