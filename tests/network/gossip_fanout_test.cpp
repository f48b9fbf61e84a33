#include "network/gossip_fanout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "broadcast_fixture.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_egress.hpp"
#include "network/gossip_kinds.hpp"
#include "testing/captured_log.hpp"
#include "util/throttle.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::fixture_key;
using testing::fixture_node_id;
using Text = std::optional<std::string>;

TEST(GossipFanout, SizeGrowsWithTheSquareRootUpToSixtyFour) {
  test_support::ScopedEnv env("VELTA_GOSSIP_FANOUT", std::nullopt);
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0},   {1, 1},    {8, 8},    {9, 8},     {16, 8},
                                                       {17, 10}, {25, 10},  {100, 20}, {1025, 64}, {2000, 64}};
  for (auto [n, want] : cases) EXPECT_EQ(gossip_fanout_size(n), want) << n;
}

TEST(GossipFanout, ConfiguredSizeIsCappedAtTheCandidates) {
  const std::tuple<Text, std::size_t, std::size_t> cases[] = {
      {"3", 10, 3}, {"+3", 10, 3}, {"50", 10, 10}, {"0", 100, 20}, {"x", 100, 20}, {"", 100, 20}, {"3", 0, 0}};
  for (const auto& [text, n, want] : cases) {
    test_support::ScopedEnv env("VELTA_GOSSIP_FANOUT", text);
    EXPECT_EQ(gossip_fanout_size(n), want) << *text << " of " << n;
  }
}

TEST(GossipFanout, UdpSwitchIsOffOnlyForTheExactWords) {
  const std::pair<Text, bool> cases[] = {{std::nullopt, true}, {"false", false}, {"FALSE", false}, {"no", false},
                                         {"NO", false},        {"0", false},     {"False", true},  {"off", true},
                                         {" 0", true},         {"1", true}};
  for (const auto& [text, want] : cases) {
    test_support::ScopedEnv env("VELTA_ALLOW_UDP_GOSSIP", text);
    EXPECT_EQ(udp_gossip_allowed(), want) << text.value_or("<unset>");
  }
}

TEST(GossipFanout, TransportsPerKind) {
  struct Case {
    std::size_t kind;
    bool quic_empty;
    bool allowed;
    TransportChoice want;
  };
  using namespace kinds;
  const std::size_t ping = kind_index_of<gossip::Ping>;
  const std::size_t text = kind_index_of<gossip::TextMessage>;
  const std::size_t chunk = kind_index_of<spillway::SpillwayChunk>;
  const Case cases[] = {
      {ping, false, true, {true, false, false}},          {ping, true, false, {false, true, false}},
      {kVote, false, true, {true, true, true}},           {kVote, false, false, {false, true, false}},
      {kTx, false, true, {false, true, true}},            {kTx, true, true, {true, true, true}},
      {chunk, false, true, {false, true, true}},          {chunk, true, true, {true, true, true}},
      {text, true, true, {false, true, false}},           {kPeerAnnounce, false, false, {false, false, false}},
      {kShredData, true, true, {true, true, false}},      {kProposedBlock, false, true, {true, true, true}},
  };
  for (const auto& c : cases) {
    const auto got = select_transports(c.kind, c.quic_empty, c.allowed);
    EXPECT_EQ(got.use_udp, c.want.use_udp) << message_kind_name(c.kind);
    EXPECT_EQ(got.use_quic, c.want.use_quic) << message_kind_name(c.kind);
    EXPECT_EQ(got.udp_fallback_ok, c.want.udp_fallback_ok) << message_kind_name(c.kind);
  }
}

struct StakeCase : ::testing::Test {
  std::vector<ValidatorStake> validators;
  std::map<std::string, std::uint64_t> statics;
  GossipStakeView view{
      [this]() -> runtime::Task<std::optional<std::vector<ValidatorStake>>> {
        if (validators.empty()) co_return std::nullopt;
        co_return validators;
      },
      [this](const std::string& id) -> std::optional<std::uint64_t> {
        auto it = statics.find(id);
        return it == statics.end() ? std::nullopt : std::optional(it->second);
      },
      [] { return fixture_node_id(1); }};
  TargetStakes stakes() { return TargetStakes(runtime::run_to_completion(build_stake_map(view)), view); }
  static std::vector<std::string> ids(const auto& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.node_id);
    return out;
  }
  static QuicTarget quic(std::string id) { return {std::move(id), nullptr}; }
  static UdpTarget udp(std::string id, std::uint16_t port = 9000) {
    return {std::move(id), SocketAddr{*IpAddr::parse("10.0.0.1"), port}};
  }
};

TEST_F(StakeCase, HigherStakesGoFirstAndBootstrapEntriesLast) {
  constexpr std::uint64_t G = 1'000'000'000;
  validators = {{fixture_key(10), 10 * G}, {fixture_key(30), 30 * G}, {fixture_key(20), 20 * G}};
  std::vector<QuicTarget> q{quic(fixture_node_id(10)), quic(fixture_node_id(30)), quic(fixture_node_id(20))};
  std::vector<UdpTarget> u{udp("bootstrap_10.0.0.7_8001"), udp(fixture_node_id(10)), udp(fixture_node_id(30))};
  auto s = stakes();
  filter_fanout_targets(q, u, s, "Vote");
  order_fanout_targets(q, u, s, false);
  EXPECT_EQ(ids(q), (std::vector{fixture_node_id(30), fixture_node_id(20), fixture_node_id(10)}));
  EXPECT_EQ(ids(u), (std::vector<std::string>{fixture_node_id(30), fixture_node_id(10), "bootstrap_10.0.0.7_8001"}));
}

TEST_F(StakeCase, FilterDropsUnstakedAndBelowMinimumPeers) {
  test_support::CapturedLog log;
  testing::fresh_throttle_clock();
  validators = {{fixture_key(2), 5}, {fixture_key(3), 2'000'000'000}};  // 5 is below the minimum
  statics = {{fixture_node_id(2), 9'000'000'000}, {fixture_node_id(4), 7}};
  std::vector<QuicTarget> q{quic(fixture_node_id(2)), quic(fixture_node_id(3)), quic(fixture_node_id(4)), quic("stranger")};
  std::vector<UdpTarget> u{udp(fixture_node_id(2)), udp("stranger")};
  filter_fanout_targets(q, u, stakes(), "ProposedBlock");
  EXPECT_EQ(ids(q), (std::vector{fixture_node_id(3), fixture_node_id(4)}));  // the static table's raw stake counts
  EXPECT_TRUE(u.empty());
  EXPECT_TRUE(log.contains("[VOTE FANOUT] Excluded 2 QUIC + 2 UDP non-voting peers from ProposedBlock fanout"));
}

TEST_F(StakeCase, WithoutADirectoryNothingIsFilteredAndTheStaticTableOrders) {
  statics = {{"b", 5}};
  std::vector<QuicTarget> q{quic("a"), quic("b")};
  std::vector<UdpTarget> u{udp("a")};
  auto s = stakes();
  filter_fanout_targets(q, u, s, "Vote");
  order_fanout_targets(q, u, s, false);
  EXPECT_EQ(ids(q), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(u.size(), 1U);
}

TEST_F(StakeCase, ParityShredsAreShuffled) {
  std::vector<QuicTarget> original;
  for (int i = 0; i < 20; ++i) original.push_back(quic(std::to_string(i)));
  auto s = stakes();
  bool moved = false;
  for (int round = 0; round < 5 && !moved; ++round) {
    auto q = original;
    std::vector<UdpTarget> u;
    order_fanout_targets(q, u, s, true);
    auto sorted = ids(q);
    std::sort(sorted.begin(), sorted.end());
    auto want = ids(original);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    moved = ids(q) != ids(original);
  }
  EXPECT_TRUE(moved);
}

TEST(GossipFanout, BootstrapVoteTargetsSkipKnownAddressesAndHostNames) {
  std::vector<node::BootstrapNode> bootstrap{{"10.0.0.7", 9001, 8001, std::nullopt},
                                             {"10.0.0.8", 9001, 8001, std::nullopt},
                                             {"seed.example", 9001, 8001, std::nullopt}};
  std::vector<UdpTarget> udp{{"known", *SocketAddr::parse("10.0.0.7:8001")}};
  add_bootstrap_vote_targets(udp, bootstrap);
  ASSERT_EQ(udp.size(), 2U);
  EXPECT_EQ(udp[1], (UdpTarget{"bootstrap_10.0.0.8_8001", *SocketAddr::parse("10.0.0.8:8001")}));
}

}  // namespace
}  // namespace velta::network
