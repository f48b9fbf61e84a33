#include "api/ledger_summary_routes.hpp"

#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

using LedgerReply = http::Response (*)(const NetworkReportSources&);

TEST(LedgerSummary, EachRouteAnswers503WithItsOwnWarning) {
  const std::pair<const char*, LedgerReply> routes[] = {
      {"/ledger/finalized", ledger_finalized_reply},     {"/ledger/accounts", ledger_accounts_reply},
      {"/ledger/transactions", ledger_transactions_reply}, {"/ledger/supply", ledger_supply_reply},
      {"/ledger/statistics", ledger_statistics_reply},
  };
  for (const auto& [route, reply] : routes) {
    SCOPED_TRACE(route);
    test::PeerRig rig;
    rig.api_snapshot.reset();
    test_support::CapturedLog log;
    const http::Response r = reply(rig.sources());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"blockchain state temporarily unavailable","retry_after_ms":1000})");
    EXPECT_EQ(log.count("[" + std::string(route) + "] Snapshot cache not ready -- returning 503"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(LedgerSummary, AllZeroSnapshot) {
  test::PeerRig rig;
  EXPECT_EQ(ledger_supply_reply(rig.sources()).body,
            R"({"accounts_holding_supply":0,"burned_supply":999999999000000000,"circulating_supply":0,)"
            R"("supply_distribution":{"circulating_percentage":0.0,"locked_percentage":0.0},)"
            R"("total_supply":999999999000000000})");
  EXPECT_EQ(ledger_statistics_reply(rig.sources()).body,
            R"({"economic_data":{"average_account_balance":0,"circulating_supply":0,"total_supply":0},)"
            R"("ledger_health":{"active_accounts":0,"finalized_percentage":100.0,"pipeline_size":0,)"
            R"("status":"healthy","total_blocks":0,"total_transactions":0},)"
            R"("performance_metrics":{"average_transactions_per_block":0.0,"blocks_per_hour":0.0,)"
            R"("current_slot":0,"finalized_slot":0}})");
  EXPECT_EQ(ledger_finalized_reply(rig.sources()).body,
            R"({"current_slot":0,"finalization_rate":100.0,"finalized_slot":0,"pending_confirmation":0})");
}

TEST(LedgerSummary, FinalizedRateAndPending) {
  const struct {
    std::uint64_t current, finalized;
    double rate;
    std::uint64_t pending;
  } cases[] = {{200, 150, 75.0, 50}, {200, 210, 105.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finalized);
    test::PeerRig rig;
    rig.api_snapshot->current_slot = c.current;
    rig.api_snapshot->finalized_slot = c.finalized;
    const json doc = test::reply_body(ledger_finalized_reply(rig.sources()));
    EXPECT_EQ(doc["finalization_rate"].get<double>(), c.rate);
    EXPECT_EQ(doc["pending_confirmation"], c.pending);
  }
}

TEST(LedgerSummary, AccountsTransactionsAndSupplyAboveTheCap) {
  test::PeerRig rig;
  rig.api_snapshot->balance_total = 10;
  rig.api_snapshot->account_count = 3;
  rig.api_snapshot->funded_account_count = 2;
  rig.api_snapshot->processed_transactions = 40;
  rig.api_snapshot->non_empty_block_count = 4;
  rig.pending = 6;
  EXPECT_EQ(ledger_accounts_reply(rig.sources()).body,
            R"({"accounts_with_balance":2,"average_balance":3,"total_accounts":3,"total_balance":10})");
  EXPECT_EQ(ledger_transactions_reply(rig.sources()).body,
            R"({"blocks_with_transactions":4,"confirmed_transactions":40,"pending_transactions":6,)"
            R"("total_transactions":40})");
  NetworkReportSources no_fabric = rig.sources();
  no_fabric.pending_transactions = nullptr;
  EXPECT_EQ(test::reply_body(ledger_transactions_reply(no_fabric))["pending_transactions"], 0);

  // Circulating above the cap (and above 2^64-1): total equals it, nothing burned.
  rig.api_snapshot->balance_total = u128{1} << 70;
  EXPECT_EQ(ledger_supply_reply(rig.sources()).body,
            R"({"accounts_holding_supply":3,"burned_supply":0,"circulating_supply":1180591620717411303424,)"
            R"("supply_distribution":{"circulating_percentage":100.0,"locked_percentage":0.0},)"
            R"("total_supply":1180591620717411303424})");
  EXPECT_NE(ledger_accounts_reply(rig.sources()).body.find(R"("average_balance":393530540239137101141,)"),
            std::string::npos);
}

TEST(LedgerSummary, StatisticsBlockRateAndAverages) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> timestamps;
    double blocks_per_hour;
  } cases[] = {
      {"none", {}, 0.0},
      {"one", {5}, 0.0},
      {"two equal", {5, 5}, 120.0},
      {"512 over 1024", {}, 30.0},
      {"clock went back", {10, 4}, 120.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerRig rig;
    std::vector<std::uint64_t> timestamps = c.timestamps;
    if (std::string_view(c.name) == "512 over 1024") {
      for (std::uint64_t i = 0; i < 512; ++i) timestamps.push_back(i == 511 ? 1024 : i);
    }
    for (std::uint64_t t : timestamps) {
      ApiBlockSummary b;
      b.timestamp = t;
      rig.api_snapshot->recent_blocks.push_back(b);
    }
    rig.api_snapshot->window_length = 4;
    rig.api_snapshot->processed_transactions = 10;
    rig.api_snapshot->balance_total = 10;
    rig.api_snapshot->account_count = 3;
    const json doc = test::reply_body(ledger_statistics_reply(rig.sources()));
    EXPECT_EQ(doc["performance_metrics"]["blocks_per_hour"].get<double>(), c.blocks_per_hour);
    EXPECT_EQ(doc["performance_metrics"]["average_transactions_per_block"].get<double>(), 2.5);
    EXPECT_EQ(doc["economic_data"],
              json({{"average_account_balance", 3}, {"circulating_supply", 10}, {"total_supply", 10}}));
  }
}

}  // namespace
}  // namespace velta::api
