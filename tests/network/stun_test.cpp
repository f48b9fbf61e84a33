#include "network/stun.hpp"

#include <gtest/gtest.h>

#include <map>

#include "network/clock_world.hpp"
#include "network/env_table.hpp"
#include "network/stun_fake_server.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::ClockWorld;
using testing::FakeStunServer;
using testing::StunStep;
using test_support::CapturedLog;

const StunTransactionId kRfcId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The sample IPv4 response of RFC 5769 (SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY,
// FINGERPRINT): 192.0.2.1:32853.
const Bytes kRfcIpv4Response{
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769's IPv6 XOR-MAPPED-ADDRESS (2001:db8:1234:5678:11:2233:4455:6677 port 32853) alone.
const Bytes kRfcIpv6Response{0x01, 0x01, 0x00, 0x18, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                             0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47,
                             0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2,
                             0xb9, 0xd9};

TEST(Stun, RequestForm) {
  const Bytes request = stun_binding_request(kRfcId);
  ASSERT_EQ(request.size(), kStunHeaderLen);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}));
  EXPECT_TRUE(std::equal(kRfcId.begin(), kRfcId.end(), request.begin() + 8));
}

TEST(Stun, ReadsPublishedResponses) {
  EXPECT_EQ(parse_stun_binding_response(kRfcIpv4Response, kRfcId), SocketAddr::parse("192.0.2.1:32853"));
  EXPECT_EQ(parse_stun_binding_response(kRfcIpv6Response, kRfcId),
            SocketAddr::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853"));
}

TEST(Stun, RefusesWhatIsNotOurAnswer) {
  auto with = [](std::size_t at, std::uint8_t value) {
    Bytes b = kRfcIpv4Response;
    b[at] = value;
    return b;
  };
  const Bytes truncated(kRfcIpv4Response.begin(), kRfcIpv4Response.end() - 4);
  Bytes overrun = kRfcIpv6Response;
  overrun[23] = 0x40;  // attribute longer than the message
  Bytes mapped_only{0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  mapped_only.insert(mapped_only.end(), kRfcId.begin(), kRfcId.end());
  mapped_only.insert(mapped_only.end(), {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1f, 0x90, 198, 51, 100, 7});
  const std::pair<Bytes, std::optional<SocketAddr>> cases[] = {
      {with(0, 0x00), std::nullopt},     // a request, not a success
      {with(1, 0x11), std::nullopt},     // an error response
      {with(4, 0x22), std::nullopt},     // another cookie
      {with(19, 0x00), std::nullopt},    // another transaction id
      {truncated, std::nullopt},         // length field disagrees
      {overrun, std::nullopt},
      {Bytes(kRfcIpv4Response.begin(), kRfcIpv4Response.begin() + 12), std::nullopt},
      {mapped_only, SocketAddr::parse("198.51.100.7:8080")},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(parse_stun_binding_response(bytes, kRfcId), expected);
}

struct ResolverRig {
  ClockWorld world;
  std::map<std::string, std::string> env;
  const SocketAddr fallback = *SocketAddr::parse("0.0.0.0:9001");

  StunResolverDeps deps() {
    StunResolverDeps d;
    d.env = testing::env_reader(env);
    return d;
  }
  SocketAddr resolve(std::vector<std::string> servers, const std::function<int()>& drops) {
    auto settings = std::make_shared<StunSettings>();
    settings->servers = std::move(servers);
    int advanced = 0;
    return world.run(resolve_public_addr(settings, fallback, deps()), [&] {
      if (drops() <= advanced || world.clock->pending() == 0) return false;
      ++advanced;
      return true;
    }, 5s);
  }
};

TEST(StunResolver, AnswerFromTheServer) {
  FakeStunServer server({StunStep::answer}, *SocketAddr::parse("198.51.100.20:40000"));
  ResolverRig rig;
  CapturedLog log("info");
  EXPECT_EQ(rig.resolve({server.address().to_string()}, [&] { return server.dropped(); }),
            SocketAddr::parse("198.51.100.20:40000"));
  EXPECT_TRUE(log.contains("Resolved 198.51.100.20:40000 via 127.0.0.1:"));
}

TEST(StunResolver, SecondAttemptSucceeds) {
  FakeStunServer server({StunStep::drop, StunStep::answer}, *SocketAddr::parse("198.51.100.20:40000"));
  ResolverRig rig;
  CapturedLog log("info");
  const std::string name = server.address().to_string();
  EXPECT_EQ(rig.resolve({name}, [&] { return server.dropped(); }), SocketAddr::parse("198.51.100.20:40000"));
  EXPECT_EQ(log.count("timed out"), 1U);
  EXPECT_TRUE(log.contains("STUN " + name + " attempt 1 timed out"));
  EXPECT_TRUE(log.contains("Resolved 198.51.100.20:40000 via " + name));
}

TEST(StunResolver, AnswerWithAnotherTransactionIdIsIgnored) {
  FakeStunServer server({StunStep::wrong_then_answer}, *SocketAddr::parse("198.51.100.20:40000"));
  ResolverRig rig;
  EXPECT_EQ(rig.resolve({server.address().to_string()}, [&] { return server.dropped(); }),
            SocketAddr::parse("198.51.100.20:40000"));
  EXPECT_EQ(server.requests(), 1);
}

TEST(StunResolver, TimeOutsThenTheFallback) {
  FakeStunServer first({StunStep::drop}, *SocketAddr::parse("198.51.100.20:40000"));
  FakeStunServer second({StunStep::drop}, *SocketAddr::parse("198.51.100.20:40000"));
  ResolverRig rig;
  CapturedLog log("info");
  const SocketAddr got = rig.resolve({first.address().to_string(), "no-port-here", second.address().to_string()},
                                     [&] { return first.dropped() + second.dropped(); });
  EXPECT_EQ(got, rig.fallback);
  EXPECT_EQ(first.requests(), 2);
  EXPECT_EQ(second.requests(), 2);
  EXPECT_EQ(log.count("timed out"), 4U);
  EXPECT_EQ(log.count("attempt 1 failed: could not resolve to any address"), 1U);
  EXPECT_TRUE(log.contains("All STUN servers failed; falling back to 0.0.0.0:9001"));
}

TEST(StunResolver, SwitchesAndEmptyList) {
  struct Case {
    std::map<std::string, std::string> env;
    bool queries;
  };
  const Case cases[] = {
      {{{"FAST_TEST", ""}}, false},
      {{{"DISABLE_STUN", "true"}}, false},
      {{{"DISABLE_STUN", "1"}}, false},
      {{{"DISABLE_STUN", "TRUE"}}, false},
      {{{"DISABLE_STUN", "yes"}}, true},
  };
  for (const auto& c : cases) {
    FakeStunServer server({StunStep::answer}, *SocketAddr::parse("198.51.100.20:40000"));
    ResolverRig rig;
    rig.env = c.env;
    const SocketAddr got = rig.resolve({server.address().to_string()}, [&] { return server.dropped(); });
    EXPECT_EQ(server.requests(), c.queries ? 1 : 0);
    EXPECT_EQ(got == rig.fallback, !c.queries);
  }
  ResolverRig rig;
  CapturedLog log("info");
  EXPECT_EQ(rig.resolve({}, [] { return 0; }), rig.fallback);
  EXPECT_TRUE(log.contains("All STUN servers failed; falling back to 0.0.0.0:9001"));
}

}  // namespace
}  // namespace velta::network
