#include "api/sync_status_route.hpp"

#include <gtest/gtest.h>

#include "peer_support.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "support.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

TEST(SyncStatusRoute, ACheckThatAnswersIsPassedThrough) {
  test::PeerRig rig;
  NetworkReportSources s = rig.sources();
  s.sync_check = []() -> runtime::Task<std::string> { co_return std::string(R"({"is_synced":true,"z":1})"); };
  const http::Response reply = runtime::run_to_completion(handle_sync_status(s));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"is_synced":true,"z":1})");
}

TEST(SyncStatusRoute, ACheckThatNeverEndsIsAnsweredAtFiveSeconds) {
  test::PeerRig rig;
  NetworkReportSources s = rig.sources();
  s.sync_check = []() -> runtime::Task<std::string> {
    co_await runtime::sleep(std::chrono::hours(1));
    co_return std::string("{}");
  };
  test::ClockedReplies world;
  std::optional<http::Response> reply;
  world.start(handle_sync_status(s), reply);
  world.advance(std::chrono::milliseconds(4'999));
  EXPECT_FALSE(reply);
  world.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(test::reply_body(*reply),
            json({{"status", "timeout"}, {"timestamp", 1'700'000'000}, {"warning", "sync_status_timeout"}}));
}

TEST(SyncStatusRoute, TwoRequestsRunTwoChecksSideBySide) {
  test::PeerRig rig;
  NetworkReportSources s = rig.sources();
  auto started = std::make_shared<int>(0);
  s.sync_check = [started]() -> runtime::Task<std::string> {
    const int n = ++*started;
    co_await runtime::sleep(std::chrono::seconds(1));
    co_return json({{"check", n}}).dump();
  };
  test::ClockedReplies world;
  std::optional<http::Response> first, second;
  world.start(handle_sync_status(s), first);
  world.start(handle_sync_status(s), second);
  EXPECT_EQ(*started, 2);
  world.advance(std::chrono::seconds(1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(test::reply_body(*first)["check"], 1);
  EXPECT_EQ(test::reply_body(*second)["check"], 2);
}

TEST(SyncStatusRoute, LoneNodeCheckIsSyncedWithItsOwnTip) {
  test::ApiWorld w;
  {
    auto g = *w.chain->try_write();
    g->chain = {test::body_block(0, 0), test::body_block(6, 40)};
    g->current_slot = 45;
  }
  const std::uint64_t height = chain_block_height(**w.chain->try_read());
  auto check = lone_node_sync_check(w.chain_sources(), [] { return PeerStatusCountsReading{}; });
  json doc = json::parse(runtime::run_to_completion(check()));
  EXPECT_EQ(doc, json({{"block_height", height},
                       {"blocks_behind", 0},
                       {"current_slot", 40},
                       {"is_synced", true},
                       {"max_peer_block_height", height},
                       {"max_peer_slot", 40},
                       {"peer_status_age_secs", std::numeric_limits<std::uint64_t>::max()},
                       {"peer_status_candidates", 0},
                       {"peer_status_responses", 0},
                       {"slots_behind", 0},
                       {"sync_percentage", 100.0},
                       {"sync_threshold_blocks", 2},
                       {"sync_threshold_slots", 4},
                       {"trust_mode",
                        {{"active", false},
                         {"consecutive_mismatches", 0},
                         {"last_mode", "none"},
                         {"needs_reconciliation", false},
                         {"total_mismatches", 0}}}}));
  EXPECT_EQ(doc.size(), 14u);
  auto recorded = lone_node_sync_check(w.chain_sources(), [] { return PeerStatusCountsReading{3, 2, 9}; });
  doc = json::parse(runtime::run_to_completion(recorded()));
  EXPECT_EQ(doc["peer_status_candidates"], 3);
  EXPECT_EQ(doc["peer_status_responses"], 2);
  EXPECT_EQ(doc["peer_status_age_secs"], 9);
}

}  // namespace
}  // namespace velta::api
