#include "network/gossip_tunables.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "network/quic_listener.hpp"
#include "testing/scoped_env.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using Text = std::optional<std::string>;

TEST(GossipTunables, BoundedCountsFollowRuleA) {
  struct Case {
    const CountTunable& tunable;
    Text text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {kQuicSendMaxInFlight, std::nullopt, 64}, {kQuicSendMaxInFlight, "0", 64},     {kQuicSendMaxInFlight, "5", 8},
      {kQuicSendMaxInFlight, "10000", 4096},    {kQuicSendMaxInFlight, "+100", 100}, {kQuicSendMaxInFlight, " 100", 64},
      {kQuicSendMaxInFlight, "-3", 64},         {kQuicSendMaxInFlight, "99999999999999999999", 64},
      {kBlockRelayMaxInFlight, "2", 4},         {kBlockRelayMaxInFlight, "2000", 1024},
      {kVoteRelayMaxInFlight, std::nullopt, 64}, {kQuicSendMaxInFlightPerPeer, "0", 4},
      {kQuicSendMaxInFlightPerPeer, "100", 64}, {kQuicSendMaxInFlightPerPeer, "1", 1},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env(c.tunable.variable, c.text);
    EXPECT_EQ(read_count_tunable(c.tunable), c.want) << c.tunable.variable << "=" << c.text.value_or("<unset>");
  }
}

TEST(GossipTunables, MillisecondsFollowRuleB) {
  struct Case {
    const MillisTunable& tunable;
    Text text;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {kVoteRelayTimeout, " 250 ", 250ms},        {kVoteRelayTimeout, "99", 4000ms},
      {kVoteRelayTimeout, "100", 100ms},          {kVoteRelayTimeout, "abc", 4000ms},
      {kVoteRelayTimeout, "", 4000ms},            {kBlockRelayTimeout, "200", 15000ms},
      {kBlockRelayTimeout, "250", 250ms},         {kQuicStreamOpenTimeout, "50", 1000ms},
      {kQuicStreamOpenTimeout, " 250 ", 250ms},   {kQuicStreamOpenTimeout, std::nullopt, 1000ms},
      {kQuicStreamWriteTimeout, "+5000", 5000ms}, {kQuicStreamWriteTimeout, "-200", 2000ms},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env(c.tunable.variable, c.text);
    EXPECT_EQ(read_millis_tunable(c.tunable), c.want) << c.tunable.variable << "=" << c.text.value_or("<unset>");
  }
}

TEST(GossipTunables, BreakerThresholdIsBoundedToThreeThroughHundred) {
  const std::pair<Text, std::uint32_t> cases[] = {
      {std::nullopt, 3}, {"0", 3}, {"1", 3}, {"2", 3}, {"5", 5}, {"99", 99}, {"500", 100}, {"250", 100},
      {"99999999999", 3}, {" 5", 3}, {"+7", 7},
  };
  for (const auto& [text, want] : cases) {
    test_support::ScopedEnv env(kBreakerThresholdVar, text);
    EXPECT_EQ(peer_breaker_failure_threshold(), want) << text.value_or("<unset>");
  }
}

TEST(GossipTunables, ConnectionsPerIpFollowRuleC) {
  const std::pair<Text, std::size_t> cases[] = {
      {std::nullopt, 256}, {"10", 64}, {"64", 64}, {"1000", 1000}, {"-5", 256}, {" 100", 256},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_max_conns_per_ip(text), want) << text.value_or("<unset>");
}

TEST(GossipTunables, FanoutBudgetReadsItsVariableOnce) {
  const std::size_t first = QUIC_FANOUT_BUDGET().available();
  test_support::ScopedEnv env("VELTA_QUIC_SEND_MAX_IN_FLIGHT", std::optional<std::string>("8"));
  EXPECT_EQ(QUIC_FANOUT_BUDGET().available(), first);
}

}  // namespace
}  // namespace velta::network
