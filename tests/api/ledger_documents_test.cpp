#include "api/ledger_documents.hpp"

#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(LedgerDocuments, UnavailableSnapshotAnswers503WithOneWarning) {
  const struct {
    const char* route;
    http::Response (*build)(const NetworkReportSources&);
  } routes[] = {{"[/ledger/network]", build_ledger_network_info}, {"[/ledger/info]", build_ledger_info}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.route);
    test::PeerRig rig;
    rig.api_snapshot.reset();
    test_support::CapturedLog log;
    const http::Response reply = r.build(rig.sources());
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"blockchain state temporarily unavailable","retry_after_ms":1000})");
    EXPECT_EQ(log.count(std::string(r.route) + " Snapshot cache not ready \u2014 returning 503"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(LedgerNetwork, PeerCountsClassesAndScores) {
  const struct {
    const char* name;
    int active;
    int idle;  // records with neither a live connection nor recent gossip
    const char* resilience;
    double ratio;
  } cases[] = {
      {"empty table", 0, 0, "low", 0.0},   {"one idle", 0, 1, "low", 0.0},     {"one active", 1, 0, "medium", 100.0},
      {"two active", 2, 0, "medium", 100.0}, {"three active", 3, 0, "high", 100.0}, {"3 of 4 active", 3, 1, "high", 75.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerRig rig;
    for (int i = 0; i < c.active; ++i) rig.add_gossip("active-" + std::to_string(i));
    for (int i = 0; i < c.idle; ++i) rig.add("idle-" + std::to_string(i), 10min);
    const json doc = test::reply_body(build_ledger_network_info(rig.sources()));
    const json& health = doc["network_topology"]["network_health"];
    const json& summary = doc["network_topology"]["peer_summary"];
    EXPECT_EQ(health["network_resilience"], c.resilience);
    EXPECT_EQ(health["connectivity_ratio"].get<double>(), c.ratio);
    EXPECT_EQ(health["status"], c.active > 0 ? "connected" : "standalone");
    EXPECT_EQ(summary["active_connections"], c.active);
    EXPECT_EQ(summary["total_peers"], c.active + c.idle);
    EXPECT_EQ(summary["disconnected_peers"], c.idle);
    EXPECT_EQ(summary["average_peer_score"].get<double>(), 0.0);
    EXPECT_EQ(doc["network_topology"]["peer_details"].size(), static_cast<std::size_t>(c.active + c.idle));
  }

  test::PeerRig rig;
  rig.add("a").score = 10;
  rig.add("b").score = -20;
  rig.add("c").score = 40;
  const json summary = test::reply_body(build_ledger_network_info(rig.sources()))["network_topology"]["peer_summary"];
  EXPECT_EQ(summary["average_peer_score"].get<double>(), 10.0);
}

TEST(LedgerNetwork, PeerDetailsAndTheBootstrapRule) {
  test::PeerRig rig;
  rig.add_quic("bootstrap_10.0.0.7:9001", true, 3s);
  rig.add("bootstrap", 70s).score = -5;
  rig.add("Bootstrap_x");
  auto& with_udp = rig.add("udp-only");
  with_udp.udp_addr = network::SocketAddr::parse("[::1]:8001");
  const json doc = test::reply_body(build_ledger_network_info(rig.sources()));
  std::map<std::string, json> by_id;
  for (const json& d : doc["network_topology"]["peer_details"]) by_id[d["peer_id"]] = d;
  ASSERT_EQ(by_id.size(), 4u);

  const json& boot = by_id["bootstrap_10.0.0.7:9001"];
  EXPECT_EQ(boot["connection_type"], "bootstrap");
  EXPECT_EQ(boot["connected"], true);
  EXPECT_EQ(boot["has_quic_state"], true);
  EXPECT_EQ(boot["has_gossip_state"], false);
  EXPECT_EQ(boot["last_seen_seconds"], 3);
  EXPECT_EQ(boot["quic_address"], nullptr);  // the record's own address fields, not its state's
  EXPECT_EQ(by_id["bootstrap"],
            json({{"connected", false}, {"connection_type", "discovered"}, {"gossip_address", nullptr},
                  {"has_gossip_state", false}, {"has_quic_state", false}, {"last_seen_seconds", 70},
                  {"peer_id", "bootstrap"}, {"quic_address", nullptr}, {"score", -5}}));
  EXPECT_EQ(by_id["Bootstrap_x"]["connection_type"], "discovered");
  EXPECT_EQ(by_id["udp-only"]["gossip_address"], "[::1]:8001");

  const json& summary = doc["network_topology"]["peer_summary"];
  EXPECT_EQ(summary["bootstrap_peers"], 1);
  EXPECT_EQ(summary["discovered_peers"], 3);
  EXPECT_TRUE(is_bootstrap_peer_id("bootstrap_"));
  EXPECT_FALSE(is_bootstrap_peer_id("bootstrap"));
}

TEST(LedgerNetwork, ConsensusPositionAndFixedFacts) {
  const struct {
    std::uint64_t current, finalized, epoch, lag;
  } cases[] = {{345'600, 345'590, 2, 10}, {0, 0, 0, 0}, {100, 120, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    test::PeerRig rig;
    rig.api_snapshot->current_slot = c.current;
    rig.api_snapshot->finalized_slot = c.finalized;
    const http::Response reply = build_ledger_network_info(rig.sources());
    EXPECT_EQ(reply.status, 200);
    const json doc = test::reply_body(reply);
    EXPECT_EQ(doc["consensus_state"],
              json({{"consensus_algorithm", "Vornic BFT"}, {"current_slot", c.current}, {"epoch", c.epoch},
                    {"finalization_lag", c.lag}, {"finalized_slot", c.finalized},
                    {"network_type", "proof-of-authority"}, {"slots_behind_leader", 0}}));
    EXPECT_EQ(doc["protocol_info"]["quic_enabled"], true);
    EXPECT_EQ(doc["performance_metrics"]["network_latency"], "unknown");
    // Keys in ascending order at every level.
    EXPECT_EQ(reply.body, doc.dump());
  }
}

TEST(LedgerInfo, SlotsRatesAndEpochs) {
  const struct {
    std::uint64_t current, finalized;
    double rate;
    std::uint64_t pending, epoch, epoch_slot;
  } cases[] = {
      {0, 0, 100.0, 0, 0, 0},
      {400, 300, 75.0, 100, 0, 400},
      {172'801, 172'801, 100.0, 0, 1, 1},
      {10, 20, 200.0, 0, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    test::PeerRig rig;
    rig.api_snapshot->current_slot = c.current;
    rig.api_snapshot->finalized_slot = c.finalized;
    const json doc = test::reply_body(build_ledger_info(rig.sources()));
    EXPECT_EQ(doc["performance_metrics"]["finalization_rate"].get<double>(), c.rate);
    EXPECT_EQ(doc["performance_metrics"]["pending_finalization"], c.pending);
    EXPECT_EQ(doc["performance_metrics"]["network_uptime_slots"], c.current);
    EXPECT_EQ(doc["consensus_info"]["epoch"], c.epoch);
    EXPECT_EQ(doc["consensus_info"]["epoch_slot"], c.epoch_slot);
  }
}

TEST(LedgerInfo, PeerFiguresAndConsensusThreshold) {
  const struct {
    int total;
    int active;
    std::uint64_t threshold;
  } cases[] = {{0, 0, 1}, {3, 3, 3}, {4, 1, 3}, {6, 2, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    test::PeerRig rig;
    for (int i = 0; i < c.total; ++i) {
      const std::string id = (i == 0 ? "bootstrap_peer-" : "peer-") + std::to_string(i);
      if (i < c.active) {
        rig.add_gossip(id);
      } else {
        rig.add(id, 10min);
      }
    }
    const json doc = test::reply_body(build_ledger_info(rig.sources()));
    EXPECT_EQ(doc["consensus_info"]["consensus_threshold"], c.threshold);
    EXPECT_EQ(doc["consensus_info"]["validator_count"], c.active);
    EXPECT_EQ(doc["network_state"],
              json({{"active_peers", c.active}, {"bootstrap_peers", c.total > 0 ? 1 : 0},
                    {"disconnected_peers", c.total - c.active},
                    {"network_health", c.active > 0 ? "connected" : "standalone"},
                    {"peer_discovery_active", c.total > 0}, {"total_peers", c.total}}));
  }
}

TEST(LedgerInfo, SupplyAccountsGenesisAndPipeline) {
  test::PeerRig rig;
  rig.api_snapshot->balance_total = 1'000;
  rig.api_snapshot->account_count = 3;
  rig.api_snapshot->funded_account_count = 2;
  rig.api_snapshot->window_length = 7;
  rig.api_snapshot->processed_transactions = 9;
  rig.api_snapshot->latest_hash = "tip";
  rig.api_snapshot->first_timestamp = 1'600'000'000;
  rig.pending = 42;
  const http::Response reply = build_ledger_info(rig.sources());
  const json doc = test::reply_body(reply);
  EXPECT_EQ(doc["economic_data"], json({{"active_accounts", 2}, {"average_balance", 333}, {"circulating_supply", 1000},
                                        {"total_accounts", 3}, {"total_supply", 1000}}));
  EXPECT_EQ(doc["blockchain_state"],
            json({{"current_slot", 0}, {"finalized_slot", 0}, {"genesis_hash", "genesis"},
                  {"latest_block_hash", "tip"}, {"pipeline_size", 42}, {"total_blocks", 7},
                  {"total_transactions", 9}}));
  EXPECT_EQ(doc["ledger_status"]["chain_id"], "velta-mainnet");
  EXPECT_EQ(doc["timestamps"], json({{"current_timestamp", 1'700'000'000}, {"genesis_timestamp", 1'600'000'000},
                                     {"last_update", 1'700'000'000}}));
  EXPECT_EQ(reply.body, doc.dump());

  // No accounts, a supply past 64 bits written with all its digits, a genesis hash, no fabric.
  rig.api_snapshot->account_count = 0;
  rig.api_snapshot->balance_total = u128{1} << 70;
  rig.api_snapshot->first_hash = "g3n";
  NetworkReportSources sources = rig.sources();
  sources.pending_transactions = nullptr;
  const http::Response big = build_ledger_info(sources);
  EXPECT_NE(big.body.find(R"("economic_data":{"active_accounts":2,"average_balance":0,)"
                          R"("circulating_supply":1180591620717411303424,"total_accounts":0,)"
                          R"("total_supply":1180591620717411303424})"),
            std::string::npos)
      << big.body;
  EXPECT_NE(big.body.find(R"("genesis_hash":"g3n")"), std::string::npos);
  EXPECT_NE(big.body.find(R"("pipeline_size":0)"), std::string::npos);
}

}  // namespace
}  // namespace velta::api
