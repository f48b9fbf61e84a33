#include "api/ledger_health.hpp"

#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

ApiSnapshot slots(std::uint64_t current, std::uint64_t finalized) {
  ApiSnapshot s;
  s.current_slot = current;
  s.finalized_slot = finalized;
  return s;
}

TEST(LedgerHealth, ClassesBySyncPipelineAndPeers) {
  const struct {
    const char* name;
    std::optional<ApiSnapshot> snapshot;
    std::uint64_t pending;
    int active;  // connected peers (one more stale one is always there when peers > 0)
    const char* overall;
    const char* sync;
    std::uint64_t lag;
    double rate;
    const char* pipeline;
  } cases[] = {
      {"unavailable", std::nullopt, 0, 0, "degraded", "degraded", 0, 100.0, "healthy"},
      {"unavailable, 10000 pending", std::nullopt, 10'000, 0, "critical", "degraded", 0, 100.0, "critical"},
      {"both slots 0", slots(0, 0), 0, 0, "degraded", "degraded", 0, 100.0, "healthy"},
      {"current 0, finalized 5", slots(0, 5), 0, 0, "healthy_standalone", "healthy", 0, 100.0, "healthy"},
      {"finalized above current", slots(10, 20), 0, 0, "healthy_standalone", "healthy", 0, 200.0, "healthy"},
      {"lag 31", slots(131, 100), 0, 1, "healthy", "healthy", 31, 100.0 / 131 * 100, "healthy"},
      {"lag 32", slots(132, 100), 0, 1, "warning", "warning", 32, 100.0 / 132 * 100, "healthy"},
      {"lag 99", slots(199, 100), 0, 1, "warning", "warning", 99, 100.0 / 199 * 100, "healthy"},
      {"lag 100", slots(200, 100), 0, 1, "critical", "critical", 100, 50.0, "healthy"},
      {"pending 999", slots(100, 100), 999, 1, "healthy", "healthy", 0, 100.0, "healthy"},
      {"pending 1000", slots(100, 100), 1'000, 1, "warning", "healthy", 0, 100.0, "warning"},
      {"pending 9999", slots(100, 100), 9'999, 1, "warning", "healthy", 0, 100.0, "warning"},
      {"pending 10000", slots(100, 100), 10'000, 1, "critical", "healthy", 0, 100.0, "critical"},
      {"lag warning, pending 5000", slots(150, 100), 5'000, 1, "warning", "warning", 50, 100.0 / 150 * 100, "warning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerRig rig;
    rig.api_snapshot = c.snapshot;
    rig.pending = c.pending;
    for (int i = 0; i < c.active; ++i) rig.add_gossip("active-" + std::to_string(i));
    test_support::CapturedLog log;
    const http::Response reply = classify_node_health(rig.sources());
    EXPECT_EQ(reply.status, 200);
    const json doc = test::reply_body(reply);
    EXPECT_EQ(log.count("[/ledger/health] Snapshot cache not ready -- returning degraded"), c.snapshot ? 0u : 1u);
    EXPECT_EQ(doc["overall_status"], c.overall);
    const json& sync = doc["system_checks"]["blockchain_sync"];
    EXPECT_EQ(sync["status"], c.sync);
    EXPECT_EQ(sync["slot_lag"], c.lag);
    EXPECT_DOUBLE_EQ(sync["finalization_rate"].get<double>(), c.rate);
    EXPECT_EQ(doc["system_checks"]["pipeline"]["status"], c.pipeline);
    const std::string overall = c.overall;
    const json expected_advice = overall == "warning" ? json{"Monitor system metrics", "Consider peer connectivity"}
                                 : overall == "critical"
                                     ? json{"Check pipeline size", "Verify network connectivity", "Monitor slot lag"}
                                     : json{"System operating normally"};
    EXPECT_EQ(doc["recommendations"], expected_advice);
  }
}

TEST(LedgerHealth, EmptyTableIsStandaloneInKeyOrder) {
  test::PeerRig rig;
  rig.api_snapshot = slots(40, 30);
  const http::Response reply = classify_node_health(rig.sources());
  EXPECT_EQ(reply.body.find("{\"overall_status\":\"healthy_standalone\",\"performance_indicators\":"), 0u) << reply.body;
  const json doc = test::reply_body(reply);
  EXPECT_EQ(doc["system_checks"]["network"], json({{"active_connections", 0},
                                                   {"connectivity_ratio", 0.0},
                                                   {"peer_count", 0},
                                                   {"stale_peers", 0},
                                                   {"status", "standalone"}}));
  EXPECT_EQ(doc["system_checks"]["consensus"],
            json({{"algorithm", "Vornic BFT"}, {"can_reach_consensus", true}, {"status", "standalone"}}));
  EXPECT_EQ(doc["system_checks"]["database"],
            json({{"persistence", "enabled"}, {"status", "healthy"}, {"storage_backend", "RocksDB"}}));
  EXPECT_EQ(doc["performance_indicators"], json({{"block_production", "continuous"},
                                                 {"peer_connectivity", 0.0},
                                                 {"system_uptime_slots", 40},
                                                 {"transaction_processing", "active"}}));
  EXPECT_EQ(doc["timestamp"], 1'700'000'000);
  EXPECT_NE(reply.body.find("\"connectivity_ratio\":0.0"), std::string::npos);
  EXPECT_EQ(reply.body.rfind("\"timestamp\":1700000000}"), reply.body.size() - 23);
}

TEST(LedgerHealth, ThreeOfFourActiveAndTheStaleEdge) {
  test::PeerRig rig;
  rig.api_snapshot = slots(40, 30);
  rig.add_gossip("a");
  rig.add_gossip("b", 44s);
  rig.add_quic("c", true, 301s);  // open connection: active, but stale
  rig.add("d", 300s);             // neither: inactive, not stale yet
  const json doc = test::reply_body(classify_node_health(rig.sources()));
  EXPECT_EQ(doc["system_checks"]["network"], json({{"active_connections", 3},
                                                   {"connectivity_ratio", 75.0},
                                                   {"peer_count", 4},
                                                   {"stale_peers", 1},
                                                   {"status", "connected"}}));
  EXPECT_EQ(doc["performance_indicators"]["peer_connectivity"], 75.0);
  EXPECT_EQ(doc["system_checks"]["consensus"]["status"], "active");
  EXPECT_EQ(doc["overall_status"], "healthy");
}

}  // namespace
}  // namespace velta::api
