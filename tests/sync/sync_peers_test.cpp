// The sync peer list from its four sources, the failure cooldown and the consensus-peer test.
#include "sync/sync_peers.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "consensus/vote_gate.hpp"
#include "network/peer_snapshot.hpp"
#include "node/config.hpp"
#include "staking/min_stake.hpp"
#include "testing/scoped_env.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::sync {
namespace {

using namespace std::chrono_literals;

node::NodeConfig peers_config(std::uint16_t http_port = 8899) {
  node::NodeConfig config;
  config.http_port = http_port;
  return config;
}

network::PeerSnapshotEntry snapshot_entry(std::string id, std::optional<std::string> quic, std::optional<std::string> udp,
                                          std::optional<std::uint16_t> http = std::nullopt, std::uint64_t silent = 0,
                                          bool connected = true) {
  network::PeerSnapshotEntry e;
  e.node_id = std::move(id);
  e.quic_addr = std::move(quic);
  e.udp_addr = std::move(udp);
  e.advertised_http_port = http;
  e.last_seen_secs = silent;
  e.connected = connected;
  return e;
}

std::shared_ptr<network::PeerSnapshotCache> snapshot_of(std::vector<network::PeerSnapshotEntry> entries) {
  auto cache = std::make_shared<network::PeerSnapshotCache>();
  (*cache->snapshot.try_write())->entries = std::move(entries);
  return cache;
}

std::vector<std::string> addresses(const std::vector<SyncPeerCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.http_addr);
  std::sort(out.begin(), out.end());
  return out;
}

struct PeerListEnv {
  test_support::ScopedEnv env;
  PeerListEnv(std::optional<std::string> extra, std::optional<std::string> allow = "1")
      : env{{"VELTA_SYNC_HTTP_EXTRA_PEERS", std::move(extra)}, {"VELTA_SYNC_ALLOW_ZERO_STAKE_PEERS", std::move(allow)}} {}
};

TEST(SyncPeerList, FallbacksExtraPeersAndBootstrapNodes) {
  const auto now = runtime::Clock::now();
  {
    PeerListEnv env(std::nullopt);
    EXPECT_EQ(addresses(sync_peer_list_from(peers_config(), "me", nullptr, now)),
              (std::vector<std::string>{"127.0.0.1:8898", "127.0.0.1:8901", "127.0.0.1:8902", "127.0.0.1:8903"}));
  }
  {
    PeerListEnv env("http://node1@10.0.0.5:8899/, localhost:8899");
    auto config = peers_config();
    config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.0.5", 9000, 8001, std::nullopt});
    config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.0.6", 9001, 8001, 8080});
    config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.0.7", 50, 8001, 1023});
    const auto list = sync_peer_list_from(config, "me", nullptr, now);
    EXPECT_EQ(addresses(list), (std::vector<std::string>{"10.0.0.5:8899", "10.0.0.6:8080"}));
    auto five = std::find_if(list.begin(), list.end(), [](const auto& c) { return c.http_addr == "10.0.0.5:8899"; });
    EXPECT_EQ(five->node_id, std::optional<std::string>("node1"));
  }
}

TEST(SyncPeerList, SnapshotEntries) {
  const auto now = runtime::Clock::now();
  PeerListEnv env(std::nullopt);
  auto cache = snapshot_of({
      snapshot_entry("me", "10.0.0.1:9001", std::nullopt),
      snapshot_entry("a", "10.0.0.2:9001", std::nullopt, 1023),
      snapshot_entry("b", std::nullopt, "10.0.0.3:8001"),
      snapshot_entry("c", std::nullopt, "10.0.0.4:64700"),
      snapshot_entry("d", "10.0.0.5:9002", std::nullopt, 8999, 120, false),
      snapshot_entry("e", "10.0.0.6:9002", std::nullopt, std::nullopt, 121, false),
      snapshot_entry("f", "[fd00::1]:9003", std::nullopt),
  });
  const auto list = sync_peer_list_from(peers_config(), "me", cache.get(), now);
  EXPECT_EQ(addresses(list), (std::vector<std::string>{"10.0.0.2:8901", "10.0.0.3:8901", "10.0.0.5:8999", "[fd00::1]:8903"}));
  for (const auto& c : list) EXPECT_TRUE(c.node_id.has_value()) << c.http_addr;
}

TEST(SyncPeerList, ZeroStakeSwitchAndSelfResolution) {
  const auto now = runtime::Clock::now();
  auto cache = snapshot_of({snapshot_entry("nobody", "10.0.0.2:9001", std::nullopt)});
  const std::pair<std::optional<std::string>, bool> switches[] = {{" Yes ", true}, {"on", false}, {std::nullopt, false}};
  for (const auto& [value, admitted] : switches) {
    PeerListEnv env(std::nullopt, value);
    const auto list = addresses(sync_peer_list_from(peers_config(), "me", cache.get(), now));
    EXPECT_EQ(std::count(list.begin(), list.end(), "10.0.0.2:8901"), admitted ? 1 : 0) << value.value_or("unset");
  }
  // Another id whose address is this node's own: removed, and no fallback replaces it.
  PeerListEnv env(std::nullopt);
  auto config = peers_config(8901);
  config.node_ip = "10.0.0.2";
  EXPECT_TRUE(sync_peer_list_from(config, "me", cache.get(), now).empty());
}

TEST(SyncPeerList, CooldownAndRestore) {
  const auto now = runtime::Clock::now();
  record_probe_failure("10.9.0.1:8899", now - 29s);
  record_probe_failure("10.9.0.2:8899", now - 30s);
  EXPECT_TRUE(peer_in_failure_cooldown("10.9.0.1:8899", now));
  EXPECT_FALSE(peer_in_failure_cooldown("10.9.0.2:8899", now));
  EXPECT_FALSE(peer_in_failure_cooldown("10.9.0.3:8899", now));
  clear_probe_failure("10.9.0.1:8899");
  EXPECT_FALSE(peer_in_failure_cooldown("10.9.0.1:8899", now));

  PeerListEnv env(std::nullopt);
  auto config = peers_config();
  const char* hosts[] = {"8.8.8.8", "9.9.9.9", "10.1.0.1", "192.168.1.1", "127.0.0.2", "172.16.0.1", "10.1.0.2"};
  for (const char* host : hosts) {
    config.bootstrap_nodes.push_back(node::BootstrapNode{host, 9000, 8001, std::nullopt});
    record_probe_failure(std::string(host) + ":8899", now);
  }
  const auto list = addresses(sync_peer_list_from(config, "me", nullptr, now));
  EXPECT_EQ(list, (std::vector<std::string>{"10.1.0.1:8899", "127.0.0.2:8899", "172.16.0.1:8899", "192.168.1.1:8899"}));
  for (const char* host : hosts) clear_probe_failure(std::string(host) + ":8899");
}

TEST(SyncPeerList, HttpPortFromUdpPort) {
  EXPECT_EQ(http_port_from_udp_port(8001), std::optional<std::uint16_t>(8901));
  EXPECT_EQ(http_port_from_udp_port(64700), std::nullopt);
  EXPECT_EQ(http_port_from_udp_port(123), std::nullopt);
  EXPECT_EQ(http_port_from_udp_port(124), std::optional<std::uint16_t>(1024));
}

TEST(ConsensusPeers, StakeAndConfiguredEndpoints) {
  const auto ids = vornic::genesis_validator_ids();
  ASSERT_FALSE(ids.empty());
  const std::string staked = ids.front();
  auto config = peers_config();
  EXPECT_NE(validator_stake(staked), 0u);
  EXPECT_EQ(validator_stake("nobody"), 0u);
  EXPECT_TRUE(is_consensus_peer(config, "", staked));
  EXPECT_FALSE(is_consensus_peer(config, "10.0.0.9:8899", std::string("nobody")));
  EXPECT_FALSE(is_consensus_peer(config, "", std::nullopt));

  config.bootstrap_validators = std::vector<node::BootstrapValidator>{
      node::BootstrapValidator{"cfg", 5'000'000'000, std::string("http://10.0.0.9:9000/")}};
  EXPECT_TRUE(is_consensus_peer(config, "10.0.0.9:8899", std::nullopt));
  EXPECT_FALSE(is_consensus_peer(config, "10.0.0.8:8899", std::nullopt));

  const std::vector<SyncPeerCandidate> candidates = {
      {"10.0.0.9:8899", std::nullopt}, {"10.0.0.1:1", std::string("nobody")}, {"10.0.0.2:1", staked}};
  auto filtered = filter_consensus_peers(config, candidates);
  EXPECT_TRUE(filtered.filter_applied);
  EXPECT_EQ(filtered.skipped, 1u);
  EXPECT_EQ(filtered.kept.size(), 2u);
  auto none = filter_consensus_peers(peers_config(), {{"10.0.0.1:1", std::string("nobody")}});
  EXPECT_FALSE(none.filter_applied);
  EXPECT_EQ(none.skipped, 0u);
  EXPECT_EQ(none.kept.size(), 1u);

  EXPECT_TRUE(is_configured_sync_peer("x", {"y"}, true));
  EXPECT_TRUE(is_configured_sync_peer("x", {}, false));
  EXPECT_FALSE(is_configured_sync_peer("x", {"y"}, false));
}

TEST(ConsensusPeers, ValidatorStakeAtTheMinimum) {
  node::NodeConfig config;
  config.validator_discovery = node::ValidatorDiscoveryConfig{};
  config.validator_discovery->bootstrap_validators = {{"under", 999'999'999, {}, {}}, {"at", 1'000'000'000, {}, {}}};
  const std::pair<const char*, std::uint64_t> stakes[] = {{"under", 0}, {"at", 1'000'000'000}, {"unknown", 0}};
  for (const auto& [id, expected] : stakes) {
    EXPECT_EQ(consensus::stored_validator_total_stake(nullptr, config, id, staking::kDefaultMinValidatorStake),
              expected)
        << id;
  }
  const std::pair<std::optional<std::string>, std::uint64_t> minimums[] = {
      {"0", staking::kDefaultMinValidatorStake},   {"abc", staking::kDefaultMinValidatorStake},
      {" 5", staking::kDefaultMinValidatorStake},  {"+5", 5},
      {"7", 7},                                    {std::nullopt, staking::kDefaultMinValidatorStake}};
  for (const auto& [value, expected] : minimums) {
    test_support::ScopedEnv env("MIN_VALIDATOR_STAKE", value);
    EXPECT_EQ(staking::compute_min_validator_stake(), expected) << value.value_or("unset");
  }
}

}  // namespace
}  // namespace velta::sync
