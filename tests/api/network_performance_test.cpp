#include "api/network_performance.hpp"

#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

ApiBlockSummary summary(std::uint64_t slot, std::uint64_t txs) {
  ApiBlockSummary s;
  s.slot = slot;
  s.transaction_count = txs;
  return s;
}

TEST(ThroughputWindow, TakesTheNewestBlocksAtOrBelowTheCeiling) {
  const std::vector<ApiBlockSummary> three = {summary(10, 5), summary(11, 5), summary(15, 5)};
  std::vector<ApiBlockSummary> many;
  for (std::uint64_t slot = 1; slot <= 129; ++slot) many.push_back(summary(slot, 1));
  const struct {
    const char* name;
    const std::vector<ApiBlockSummary>* list;
    std::optional<std::uint64_t> ceiling;
    std::uint64_t max_blocks, slot_ms;
    std::uint64_t txs;
    double rate;
    std::uint64_t blocks;
  } cases[] = {
      {"one summary", nullptr, std::nullopt, 128, 400, 300, 750.0, 1},
      {"canonical", &three, std::nullopt, 128, 400, 15, 6.25, 3},
      {"finalized at 11", &three, 11, 128, 400, 10, 12.5, 2},
      {"nothing at or below", &three, 9, 128, 400, 0, 0.0, 0},
      {"129 summaries", &many, std::nullopt, 128, 400, 128, 128 / 51.2, 128},
      {"129 below a ceiling", &many, 100, 128, 400, 100, 100 / 40.0, 100},
      {"max 0 and slot 0 count as 1", &three, std::nullopt, 0, 0, 5, 5000.0, 1},
  };
  const std::vector<ApiBlockSummary> one = {summary(7, 300)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ThroughputWindow w = throughput_window(c.list ? *c.list : one, c.ceiling, c.max_blocks, c.slot_ms);
    EXPECT_EQ(w.transactions, c.txs);
    EXPECT_DOUBLE_EQ(w.per_second, c.rate);
    EXPECT_EQ(w.blocks, c.blocks);
  }
}

TEST(PerformanceSettings, SlotLengthAndSoftCapReaders) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t slot_ms;
  } cases[] = {{std::nullopt, 400}, {"0", 400}, {"abc", 400}, {"-5", 400}, {"", 400}, {"+250", 250}, {"20", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    test_support::ScopedEnv env("SLOT_MS", c.value);
    EXPECT_EQ(api_slot_ms(), c.slot_ms);
  }
  test_support::ScopedEnv zero("VELTA_MAX_TXS_PER_BLOCK_SOFT", "0");
  EXPECT_EQ(soft_tx_cap(), 256u);
}

TEST(PerformanceSettings, ActiveCapHoldsThePublishedCapToTheSoftCap) {
  test_support::ScopedEnv env("VELTA_MAX_TXS_PER_BLOCK_SOFT", std::nullopt);
  test::PeerRig rig;
  NetworkReportSources s = rig.sources();
  s.fresh_tx_cap = [] { return std::uint64_t{333}; };
  for (const auto& [published, active] : {std::pair<std::uint64_t, std::uint64_t>{0, 333}, {100, 100}, {1000, 256}}) {
    s.published_tx_cap = [p = published] { return p; };
    EXPECT_EQ(active_tx_cap(s), active) << published;
  }
}

TEST(NetworkPerformance, ReportFromABuiltSnapshot) {
  test_support::ScopedEnv env({{"SLOT_MS", std::nullopt}, {"VELTA_MAX_TXS_PER_BLOCK_SOFT", std::nullopt}});
  test::PeerRig rig;
  rig.api_snapshot->recent_blocks = {summary(10, 5), summary(11, 5), summary(15, 5)};
  rig.api_snapshot->current_slot = 16;
  rig.api_snapshot->finalized_slot = 11;
  rig.api_snapshot->window_length = 2047;
  rig.api_snapshot->account_count = 9;
  rig.pending = 4;
  const http::Response reply = network_performance_report(rig.sources());
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(test::reply_body(reply),
            json({{"blockchain_performance",
                   {{"active_capacity_tps", 640.0},
                    {"active_tx_cap", 256},
                    {"average_block_size", 5},
                    {"blocks_per_minute", 150.0},
                    {"canonical_included_tps", 6.25},
                    {"canonical_transactions_in_window", 15},
                    {"configured_capacity_tps", 640.0},
                    {"finalization_lag", 5},
                    {"finalized_tps", 12.5},
                    {"finalized_transactions_in_window", 10},
                    {"pipeline_size", 4},
                    {"sampled_canonical_blocks", 3},
                    {"sampled_finalized_blocks", 2},
                    {"slot_time_seconds", 0.4},
                    {"transactions_per_second", 12.5}}},
                  {"network_performance",
                   {{"connected_peers", 0}, {"connection_rate", 0.0}, {"network_health", "standalone"}, {"total_peers", 0}}},
                  {"resource_utilization",
                   {{"active_accounts", 9}, {"chain_size_mb", 1}, {"current_slot", 16}, {"total_blocks", 2047}}}}));

  rig.add_gossip("a");
  rig.add("b", 900s);
  EXPECT_EQ(test::reply_body(network_performance_report(rig.sources()))["network_performance"],
            json({{"connected_peers", 1}, {"connection_rate", 50.0}, {"network_health", "healthy"}, {"total_peers", 2}}));
}

TEST(NetworkPerformance, UnavailableSnapshot) {
  test::PeerRig rig;
  rig.api_snapshot.reset();
  test_support::CapturedLog log;
  const http::Response reply = network_performance_report(rig.sources());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"error":"blockchain state temporarily unavailable","retry_after_ms":1000})");
  EXPECT_EQ(log.count("[/network/performance] Snapshot cache not ready -- returning 503"), 1u);
}

TEST(PerformanceStats, ThirteenMembersWithDefaults) {
  test_support::ScopedEnv env({{"SLOT_MS", std::nullopt}, {"VELTA_MAX_TXS_PER_BLOCK_SOFT", std::nullopt}});
  test::PeerRig rig;
  rig.api_snapshot->height = 12;
  const http::Response reply = performance_stats_report(rig.sources());
  ASSERT_EQ(reply.status, 200);
  const json doc = test::reply_body(reply);
  EXPECT_EQ(doc, json({{"active_capacity_tps", 640.0},
                       {"active_tx_cap", 256},
                       {"block_height", 12},
                       {"cache_hit_rate", nullptr},
                       {"canonical_included_tps", 0.0},
                       {"configured_capacity_tps", 640.0},
                       {"finalization_time", nullptr},
                       {"finalized_tps", 0.0},
                       {"max_tps", 640.0},
                       {"node_health", "healthy"},
                       {"pipeline_size", 0},
                       {"slot_time", 0.4},
                       {"tps", 0.0}}));
  EXPECT_EQ(doc.size(), 13u);

  rig.api_snapshot.reset();
  const http::Response unavailable = performance_stats_report(rig.sources());
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":"Snapshot cache not ready"})");
}

TEST(NetworkStats, CountsConnectionObjectsOpenOrClosed) {
  test::PeerRig rig;
  const json fixed = {{"features", {"gossip", "quic", "udp", "consensus"}},
                      {"network_id", "velta-mainnet"},
                      {"protocol_version", "1.0.0"},
                      {"uptime", 1'700'000'000}};
  json expected = fixed;
  expected["connected_peers"] = 0;
  expected["total_peers"] = 0;
  EXPECT_EQ(test::reply_body(network_stats_report(rig.sources())), expected);
  rig.add_quic("closed", false);
  rig.add_gossip("gossip-only");
  expected["connected_peers"] = 1;
  expected["total_peers"] = 2;
  EXPECT_EQ(test::reply_body(network_stats_report(rig.sources())), expected);
}

}  // namespace
}  // namespace velta::api
