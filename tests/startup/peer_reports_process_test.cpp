// The peer, sync and network reports of a running devnet validator: a lone node that
// finalizes, then a peer registered over the keyed /peers/add route.
#include <gtest/gtest.h>

#include <string>

#include "network/http_client.hpp"
#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::json_u64;
using test_support::kNoProductionWaits;
using PeerReportsProcess = test_support::NodeProcessFixture;

TEST_F(PeerReportsProcess, LoneValidatorReportsItsPeersAndTakesAKeyedPeer) {
  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()}, {"API_KEYS=report-admin-key", "DISABLE_AUTO_HEAL=1",
                                                        "DISABLE_AUTO_SYNC=yes", kNoProductionWaits[0],
                                                        kNoProductionWaits[1]});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until(pid, [&] {
    auto info = get_json("/api/chain_info");
    return info && json_u64(*info, "finalized_slot") > 0;
  })) << log_text();

  std::optional<nlohmann::json> health;
  ASSERT_TRUE(wait_until(pid, [&] {
    health = get_json("/ledger/health");
    return health && (*health)["overall_status"] == "healthy_standalone";
  })) << (health ? health->dump() : log_text());
  EXPECT_EQ((*health)["system_checks"]["network"]["status"], "standalone");
  EXPECT_EQ((*health)["system_checks"]["network"]["peer_count"], 0);

  auto peers = get_json("/network/peers");
  ASSERT_TRUE(peers) << log_text();
  EXPECT_EQ((*peers)["peers"], nlohmann::json::array());
  EXPECT_EQ((*peers)["total_peers"], 0);
  // The registry's snapshot task has built the cache by now: the cached, empty document.
  EXPECT_EQ((*peers)["status"], "bootstrapping") << peers->dump();
  EXPECT_EQ((*peers)["network_diagnostics"]["peer_manager_source"], "snapshot-cache");

  auto status = get_json("/api/peer_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "isolated");
  const std::uint64_t first_slot = json_u64(*status, "current_slot");
  ASSERT_TRUE(wait_until(pid, [&] {
    auto later = get_json("/api/peer_status");
    return later && json_u64(*later, "current_slot") > first_slot;
  })) << log_text();

  auto sync = get_json("/api/sync_status");
  ASSERT_TRUE(sync) << log_text();
  EXPECT_EQ(sync->size(), 14u) << sync->dump();
  EXPECT_EQ((*sync)["is_synced"], true);
  EXPECT_EQ((*sync)["max_peer_slot"], (*sync)["current_slot"]);

  {
    network::testing::HttpClient client(http_port());
    auto refused = client.request("GET", "/peers/add?peer=127.0.0.1:9");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << refused->body;
  }
  {
    network::testing::HttpClient client(http_port());
    auto added = client.request("GET", "/peers/add?peer=127.0.0.1:9", "x-api-key: report-admin-key\r\n");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200);
    EXPECT_EQ(nlohmann::json::parse(added->body)["message"], "Peer added via API");
  }
  ASSERT_TRUE(wait_until(pid, [&] {
    peers = get_json("/network/peers");
    return peers && (*peers)["peers"].size() == 1;
  })) << (peers ? peers->dump() : log_text());
  EXPECT_EQ((*peers)["peers"][0]["id"], "127.0.0.1:9");
  EXPECT_EQ((*peers)["peers"][0]["address"], "127.0.0.1:9");
  EXPECT_EQ((*peers)["status"], "ok");
  auto diagnostics = get_json("/network/diagnostics");
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ((*diagnostics)["peer_manager_stats"]["total_peers"], 1);
  EXPECT_EQ((*diagnostics)["detailed_peer_analysis"][0]["udp_addr"], "127.0.0.1:9");
  status = get_json("/api/peer_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "connected");
  EXPECT_EQ((*status)["peer_count"], 1);

  network::testing::HttpClient listing(http_port());
  auto accounts = listing.request("GET", "/list-accounts?limit=3");
  ASSERT_TRUE(accounts);
  const auto listed = nlohmann::json::parse(accounts->body);
  ASSERT_EQ(listed["accounts"].size(), 3u) << accounts->body;
  for (const auto& account : listed["accounts"]) {
    EXPECT_TRUE(account["balance"].is_number_integer()) << account.dump();
    auto balance = get_json("/balance/" + account["public_key"].get<std::string>());
    ASSERT_TRUE(balance);
    EXPECT_NE(balance->dump().find(account["balance"].dump()), std::string::npos) << balance->dump();
  }

  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
}

}  // namespace
}  // namespace velta::startup
