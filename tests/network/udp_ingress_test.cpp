#include "network/udp_ingress.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/captured_log.hpp"
#include "util/clock.hpp"

namespace velta::network {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;

TEST(UdpIngress, PerSecondBudgetRestartsEachSecond) {
  UdpIngressMap map;
  const address ip = make_address("10.0.0.1");
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(map.allow(ip, 1000)) << i;
  EXPECT_FALSE(map.allow(ip, 1000));
  EXPECT_FALSE(map.allow(ip, 1000));
  EXPECT_EQ(map.window(ip)->count, 502u);
  // Another address has a budget of its own.
  EXPECT_TRUE(map.allow(make_address("10.0.0.2"), 1000));
  EXPECT_TRUE(map.allow(ip, 1001));
  EXPECT_EQ(map.window(ip)->count, 1u);
  // IPv4 and its mapped IPv6 form are different sources.
  EXPECT_TRUE(map.allow(make_address("::ffff:10.0.0.1"), 1001));
  EXPECT_EQ(map.size(), 3u);
}

TEST(UdpIngress, FullMapRefusesNewAddressesOnly) {
  UdpIngressMap map;
  for (std::uint32_t i = 0; i < MAX_UDP_INGRESS_IPS; ++i) ASSERT_TRUE(map.allow(address_v4(0x0a000000 + i), 50));
  ASSERT_EQ(map.size(), MAX_UDP_INGRESS_IPS);

  test_support::CapturedLog log;
  EXPECT_FALSE(map.allow(make_address("192.0.2.9"), 50));
  EXPECT_TRUE(log.has("[GOSSIP] UDP ingress map full (100000 IPs), dropping packet from new IP 192.0.2.9",
                      util::log::Level::warn));
  // A known address is judged by its own count.
  const address known = address_v4(0x0a000005);
  for (int i = 1; i < 500; ++i) ASSERT_TRUE(map.allow(known, 50)) << i;
  EXPECT_FALSE(map.allow(known, 50));
  EXPECT_EQ(map.size(), MAX_UDP_INGRESS_IPS);
}

TEST(UdpIngress, PruneDropsWindowsAged120Seconds) {
  UdpIngressMap map;
  const address old_ip = make_address("10.0.0.1"), recent = make_address("10.0.0.2"), future = make_address("::1");
  map.allow(old_ip, 1000);
  map.allow(recent, 1001);
  map.allow(future, 5000);
  map.prune(1120);
  EXPECT_FALSE(map.window(old_ip));
  EXPECT_TRUE(map.window(recent));
  EXPECT_TRUE(map.window(future));
  EXPECT_EQ(map.size(), 2u);
  // A pruned address starts afresh.
  EXPECT_TRUE(map.allow(old_ip, 1120));
  EXPECT_EQ(map.size(), 3u);
}

TEST(UdpIngress, ProcessWideMapFollowsTheWallClock) {
  util::FakeWallClock clock;
  util::ScopedWallClock use(clock);
  const address ip = make_address("198.51.100.77");
  clock.set_unix_millis(2'000'000'999);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(allow_udp_ingress(ip));
  EXPECT_FALSE(allow_udp_ingress(ip));
  clock.set_unix_millis(2'000'001'000);  // the next calendar second
  EXPECT_TRUE(allow_udp_ingress(ip));

  test_support::CapturedLog log;
  clock.set_unix_millis(2'000'120'000);  // 119 s after the last window
  prune_udp_ingress_map();
  EXPECT_TRUE(UDP_INGRESS_MAP().window(ip));
  EXPECT_TRUE(log.has("[GOSSIP] UDP ingress map pruned", util::log::Level::debug));
  clock.set_unix_millis(2'000'121'000);
  prune_udp_ingress_map();
  EXPECT_FALSE(UDP_INGRESS_MAP().window(ip));
}

}  // namespace
}  // namespace velta::network
