#include "api/peer_statistics.hpp"

#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

http::Response statistics(test::PeerRig& rig) {
  return runtime::run_to_completion(build_peer_statistics(rig.sources()));
}

TEST(PeerStatistics, BeforeTheGossipNetworkIsInitializing) {
  test::PeerRig rig;
  rig.installed = false;
  test_support::CapturedLog log;
  const http::Response reply = statistics(rig);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(test::reply_body(reply),
            json({{"connected_peers", 0},
                  {"network_diagnostics",
                   {{"message", "gossip network not ready"},
                    {"peer_manager_source", "uninitialized"},
                    {"timestamp", 1'700'000'000}}},
                  {"peers", json::array()},
                  {"status", "initializing"},
                  {"total_peers", 0}}));
  EXPECT_EQ(log.count("/peers requested before gossip network initialized"), 1u);
}

TEST(PeerStatistics, BuiltSnapshotIsAnsweredWithItsOwnTime) {
  test::PeerRig rig;
  rig.add_gossip("live-only");  // the table is not read
  rig.snapshot = PeerSnapshotView{1'600'000'000, 0, 0, {}};
  json doc = test::reply_body(statistics(rig));
  EXPECT_EQ(doc["status"], "bootstrapping");
  EXPECT_EQ(doc["network_diagnostics"], json({{"message", "peer snapshot empty"},
                                              {"peer_manager_source", "snapshot-cache"},
                                              {"timestamp", 1'600'000'000}}));
  EXPECT_EQ(doc["peers"], json::array());

  PeerSnapshotEntry entry{"p1", "10.0.0.1:9001", std::nullopt, 7, true, "10.0.0.1:9001", 42, -3, true, false, true};
  rig.snapshot = PeerSnapshotView{1'600'000'001, 2, 1, {entry}};
  doc = test::reply_body(statistics(rig));
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["total_peers"], 2);
  EXPECT_EQ(doc["connected_peers"], 1);
  EXPECT_EQ(doc["network_diagnostics"]["message"], "peer snapshot refreshed");
  EXPECT_EQ(doc["network_diagnostics"]["timestamp"], 1'600'000'001);
  EXPECT_EQ(doc["peers"], json::array({{{"address", "10.0.0.1:9001"},
                                        {"connected", true},
                                        {"connection_details",
                                         {{"has_gossip_state", false},
                                          {"has_quic_state", true},
                                          {"last_seen_seconds", 7},
                                          {"quic_addr", "10.0.0.1:9001"},
                                          {"transport_active", true},
                                          {"udp_addr", nullptr}}},
                                        {"id", "p1"},
                                        {"last_known_block_height", 42},
                                        {"score", -3}}}));
}

TEST(PeerStatistics, LiveTableWhileTheSnapshotWasNeverBuilt) {
  test::PeerRig rig;
  rig.snapshot = PeerSnapshotView{};  // time stamp 0
  json doc = test::reply_body(statistics(rig));
  EXPECT_EQ(doc, json({{"connected_peers", 0},
                       {"network_diagnostics",
                        {{"connectivity_ratio", 0.0},
                         {"peer_manager_source", "gossip_network"},
                         {"timestamp", 1'700'000'000}}},
                       {"peers", json::array()},
                       {"status", "success"},
                       {"total_peers", 0}}));

  rig.add_gossip("a", 10s);
  rig.add_quic("b", true);
  rig.add_quic("closed-44", false, 44s).gossip_state = network::GossipPeerState{};
  rig.add_quic("closed-45", false, 45s).gossip_state = network::GossipPeerState{};
  doc = test::reply_body(statistics(rig));
  EXPECT_EQ(doc["total_peers"], 4);
  EXPECT_EQ(doc["connected_peers"], 3);
  EXPECT_EQ(doc["network_diagnostics"]["connectivity_ratio"], 0.75);
  std::map<std::string, json> by_id;
  for (const auto& p : doc["peers"]) by_id[p["id"]] = p;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_TRUE(by_id["closed-44"]["connected"].get<bool>());
  EXPECT_FALSE(by_id["closed-45"]["connected"].get<bool>());
  EXPECT_EQ(by_id["closed-45"]["connection_details"]["last_seen_seconds"], 45);
  EXPECT_EQ(by_id["a"]["address"], "10.0.0.9:8001");
  EXPECT_EQ(by_id["b"]["address"], "10.0.0.7:9001");
  for (const auto& [id, p] : by_id) EXPECT_FALSE(p["connection_details"]["transport_active"].get<bool>()) << id;
}

TEST(PeerStatistics, TransportConnectionsCountAPeerWithoutStates) {
  test::PeerRig rig;
  rig.transport = std::make_shared<network::QuicTransport>();
  rig.add("bare", 500s);
  rig.add("other", 500s);
  json doc = test::reply_body(statistics(rig));
  EXPECT_EQ(doc["connected_peers"], 0);
  (*rig.transport->active_connections.try_write())->emplace("bare", network::make_memory_connection());
  doc = test::reply_body(statistics(rig));
  EXPECT_EQ(doc["connected_peers"], 1);
  for (const auto& p : doc["peers"]) {
    const bool bare = p["id"] == "bare";
    EXPECT_EQ(p["address"], "unknown");
    EXPECT_EQ(p["connected"], bare);
    EXPECT_EQ(p["connection_details"], json({{"has_gossip_state", false},
                                             {"has_quic_state", false},
                                             {"last_seen_seconds", 500},
                                             {"quic_addr", nullptr},
                                             {"transport_active", bare},
                                             {"udp_addr", nullptr}}));
  }
}

}  // namespace
}  // namespace velta::api
