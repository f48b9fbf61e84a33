#include "startup/tasks/rejoin_guard.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metrics/metrics.hpp"
#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "startup/production/production_rules.hpp"
#include "testing/scoped_env.hpp"

namespace velta::startup {
namespace {

using test_support::ScopedEnv;

std::vector<RejoinReply> replies_of(const std::vector<std::pair<nlohmann::json, std::uint64_t>>& bodies) {
  std::vector<RejoinReply> out;
  for (const auto& [body, stake] : bodies) out.push_back(RejoinReply{&body, stake});
  return out;
}

nlohmann::json tip(std::uint64_t slot, const std::string& hash, std::uint64_t finalized = 0) {
  return nlohmann::json{{"last_block_slot", slot}, {"latest_block_hash", hash}, {"finalized_slot", finalized},
                        {"block_height", slot}};
}

TEST(RejoinGuard, StakeBeatsCount) {
  const std::vector<std::pair<nlohmann::json, std::uint64_t>> bodies = {
      {tip(120, "A"), 10}, {tip(120, "A"), 10}, {tip(120, "A"), 10}, {tip(121, "B"), 20}, {tip(121, "B"), 20}};
  const RejoinSummary s = summarize_rejoin_replies(replies_of(bodies));
  ASSERT_TRUE(s.best_tip);
  EXPECT_EQ(s.best_tip->hash, "B");
  EXPECT_EQ(s.best_tip->stake, 40u);
  EXPECT_EQ(s.best_tip->count, 2u);
  EXPECT_EQ(s.responses, 5u);
  EXPECT_EQ(s.responding_stake, 70u);
  EXPECT_EQ(s.tips.size(), 2u);
}

TEST(RejoinGuard, SlotBreaksTies) {
  const std::vector<std::pair<nlohmann::json, std::uint64_t>> bodies = {{tip(121, "B"), 10}, {tip(120, "A"), 10}};
  const RejoinSummary s = summarize_rejoin_replies(replies_of(bodies));
  ASSERT_TRUE(s.best_tip);
  EXPECT_EQ(s.best_tip->slot, 121u);
}

TEST(RejoinGuard, ReportRules) {
  const std::vector<std::pair<nlohmann::json, std::uint64_t>> bodies = {
      {nlohmann::json{{"latest_block_hash", "G"}}, 5},
      {nlohmann::json{{"last_block_slot", 0}, {"block_height", 5}, {"latest_block_hash", "H"}}, 5},
      {nlohmann::json{{"finalized_slot", 7}}, 5},
      {nlohmann::json{{"finalized_slot", 9}, {"finalized_hash", "F"}, {"last_block_slot", -1}}, 5},
  };
  const RejoinSummary s = summarize_rejoin_replies(replies_of(bodies));
  EXPECT_EQ(s.responses, 4u);
  EXPECT_EQ(s.max_height, 5u);
  EXPECT_EQ(s.max_finalized, 9u);
  EXPECT_EQ(s.max_slot, 0u);
  ASSERT_EQ(s.tips.size(), 1u);
  EXPECT_EQ(s.tips[0].hash, "G");
  EXPECT_EQ(s.tips[0].slot, 0u);
  ASSERT_TRUE(s.best_finality);
  EXPECT_EQ(s.best_finality->slot, 9u);
  EXPECT_EQ(s.best_finality->hash, "F");
}

TEST(RejoinGuard, PublishesTheStoresTheGatesRead) {
  const std::vector<std::pair<nlohmann::json, std::uint64_t>> bodies = {{tip(0, "genesis"), 10}, {tip(0, "genesis"), 10}};
  const RejoinSummary s = summarize_rejoin_replies(replies_of(bodies));
  publish_rejoin_summary(s, 1'000);
  EXPECT_EQ(metrics::metric_cells().peer_finalized_observed_at.load(), 1'000u);
  EXPECT_EQ(metrics::metric_cells().peer_finalized_slot.load(), 0u);
  const auto observed = production::peer_tip_observation();
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->hash, "genesis");
  EXPECT_EQ(observed->agreeing_peers, 2u);
  EXPECT_EQ(observed->stake, 20u);
  EXPECT_TRUE(production::shared_tip_observation(0, "genesis"));
  EXPECT_FALSE(production::peer_finality_observation());
  production::clear_peer_observations();
}

TEST(RejoinGuard, StakeMapPrefersTheDirectory) {
  ScopedEnv env("MIN_VALIDATOR_STAKE", std::nullopt);
  node::NodeConfig config;
  config.bootstrap_validators = std::vector<node::BootstrapValidator>{
      {"V1", 7'000'000'000, std::nullopt}, {"V2", 999'999'999, std::nullopt}, {"V3", 2'000'000'000, std::nullopt}};
  const StakeMap map = consensus_eligible_stake_map({{"V1", 5'000'000'000}}, config);
  EXPECT_EQ(map, (StakeMap{{"V1", 5'000'000'000}, {"V3", 2'000'000'000}}));
}

network::PeerInfo peer_at(const std::string& id, std::optional<std::string> quic, std::optional<std::string> udp,
                          std::optional<std::uint16_t> http) {
  network::PeerInfo info(id, network::PeerClock::now());
  if (quic) info.quic_addr = network::SocketAddr::parse(*quic);
  if (udp) info.udp_addr = network::SocketAddr::parse(*udp);
  info.advertised_http_port = http;
  return info;
}

TEST(RejoinGuard, BaseUrlsAndPollList) {
  EXPECT_EQ(peer_http_base_url(peer_at("a", "10.0.0.1:9000", std::nullopt, 8899)), "http://10.0.0.1:8899");
  EXPECT_EQ(peer_http_base_url(peer_at("a", "10.0.0.1:9001", std::nullopt, 80)), "http://10.0.0.1:8901");
  EXPECT_EQ(peer_http_base_url(peer_at("a", "10.0.0.1:9100", std::nullopt, std::nullopt)), "http://10.0.0.1:9000");
  EXPECT_EQ(peer_http_base_url(peer_at("a", std::nullopt, "10.0.0.2:9001", 80)), std::nullopt);

  const std::vector<network::PeerInfo> peers = {
      peer_at("b", "10.0.0.1:9000", std::nullopt, std::nullopt), peer_at("a", "10.0.0.1:9000", std::nullopt, std::nullopt),
      peer_at("c", std::nullopt, "10.0.0.2:9001", 80), peer_at("unstaked", "10.0.0.3:9000", std::nullopt, std::nullopt)};
  const auto list = build_peer_poll_list(peers, StakeMap{{"a", 5}, {"b", 5}, {"c", 7}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].base, "10.0.0.2:80");
  EXPECT_EQ(list[0].stake, 7u);
  EXPECT_EQ(list[1].base, "http://10.0.0.1:8899");
}

}  // namespace
}  // namespace velta::startup
