#include "network/socket_addr.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "network/socket_addr_asio.hpp"

namespace velta::network {
namespace {

// Text forms read and written back, with what the plain form holds (scopes on global addresses:
// a link-local one prints its interface's name where one has that index).
TEST(SocketAddrText, ParsesAndWritesAsAsioDoes) {
  struct Row {
    const char* text;
    bool v6;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"10.0.0.5:8001", false, 8001},     {"0.0.0.0:0", false, 0},        {"[::1]:8001", true, 8001},
      {"[2001:db8::1%7]:443", true, 443},     {"[2001:db8::a:1]:65535", true, 65535},
      {"[::ffff:10.0.0.1]:9", true, 9},
  };
  for (const auto& r : rows) {
    const auto addr = SocketAddr::parse(r.text);
    ASSERT_TRUE(addr) << r.text;
    EXPECT_EQ(addr->to_string(), r.text);
    EXPECT_EQ(addr->ip.is_v6(), r.v6) << r.text;
    EXPECT_EQ(addr->port, r.port) << r.text;
    EXPECT_EQ(SocketAddr::parse(addr->to_string()), addr) << r.text;
  }
  EXPECT_EQ(SocketAddr::parse("[2001:db8::1%7]:443")->ip.scope_id(), 7u);
  EXPECT_EQ(SocketAddr::parse("10.0.0.5:8001")->ip.v4_bytes(), (IpAddr::V4Bytes{10, 0, 0, 5}));
}

TEST(SocketAddrText, RefusesWhatIsNotAnAddressAndPort) {
  for (const char* text : {"", "10.0.0.5", "10.0.0.5:", "10.0.0.5:+1", "10.0.0.5:65536", "[10.0.0.5]:1", "::1:8001",
                           "[::1]", "host:80", "10.0.0.256:1", "[::1]:-1"}) {
    EXPECT_FALSE(SocketAddr::parse(text)) << text;
  }
}

TEST(SocketAddrText, EqualityTellsFamiliesScopesAndPortsApart) {
  const SocketAddr v4{IpAddr::v4({127, 0, 0, 1}), 1};
  EXPECT_EQ(v4, *SocketAddr::parse("127.0.0.1:1"));
  EXPECT_NE(v4, (SocketAddr{IpAddr::v4({127, 0, 0, 1}), 2}));
  EXPECT_NE(v4, *SocketAddr::parse("[::ffff:127.0.0.1]:1"));
  EXPECT_NE(*SocketAddr::parse("[fe80::1%1]:1"), *SocketAddr::parse("[fe80::1%2]:1"));
  EXPECT_EQ(SocketAddr{}.to_string(), "0.0.0.0:0");
}

TEST(SocketAddrAsio, ConvertsBothWaysWithoutLoss) {
  for (const char* text : {"192.168.1.20:8001", "[::1]:9", "[2001:db8::1%3]:443"}) {
    const SocketAddr addr = *SocketAddr::parse(text);
    const auto udp = to_endpoint<boost::asio::ip::udp>(addr);
    EXPECT_EQ(udp.port(), addr.port);
    EXPECT_EQ(ip_addr_from(udp.address()), addr.ip) << text;
    EXPECT_EQ(socket_addr_from(udp), addr) << text;
    EXPECT_EQ(socket_addr_from(to_endpoint<boost::asio::ip::tcp>(addr)), addr) << text;
  }
  EXPECT_EQ(to_asio_address(IpAddr::v6({0xfe, 0x80, 15, 1}, 5)).to_v6().scope_id(), 5u);
}

}  // namespace
}  // namespace velta::network
