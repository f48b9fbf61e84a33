#include "api/api_snapshot.hpp"

#include <gtest/gtest.h>

#include "api/node_info_routes.hpp"
#include "blockchain/execution/lumet_pool.hpp"
#include "runtime/testing.hpp"
#include "support.hpp"
#include "testing/captured_log.hpp"

#include <nlohmann/json.hpp>

namespace velta::api {
namespace {

using test::body_block;

std::vector<blockchain::Transaction> transfers(std::size_t n, const std::string& tag) {
  std::vector<blockchain::Transaction> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].from = tag + std::to_string(i);
  return out;
}

void refresh(test::ApiWorld& w) { refresh_api_snapshot(*w.chain->try_read()); }

TEST(ApiSnapshot, EmptyRecordBeforeTheFirstRefresh) {
  const auto snap = read_api_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, ApiSnapshot{});
  EXPECT_FALSE(api_snapshot_cache_copy());
}

TEST(ApiSnapshot, NewestBlocksAndTransactions) {
  test::ApiWorld w;
  {
    auto g = *w.chain->try_write();
    for (std::uint64_t i = 1; i <= 700; ++i) g->chain.push_back(body_block(i, i));
    g->chain[697].transactions = transfers(40, "older");  // then an empty block
    g->chain[699].transactions = transfers(30, "newest");
  }
  refresh(w);
  const auto snap = *read_api_snapshot();
  ASSERT_EQ(snap.recent_blocks.size(), 512u);
  EXPECT_EQ(snap.recent_blocks.front().index, 189u);
  EXPECT_EQ(snap.recent_blocks.back().index, 700u);
  ASSERT_EQ(snap.recent_transactions.size(), 50u);
  EXPECT_EQ(snap.recent_transactions[0].from, "newest0");
  EXPECT_EQ(snap.recent_transactions[29].from, "newest29");
  EXPECT_EQ(snap.recent_transactions[30].from, "older0");
  EXPECT_EQ(snap.recent_transactions[49].from, "older19");
  EXPECT_EQ(cached_block_height(), 700u);
}

TEST(ApiSnapshot, BodyRuleAndHeightFromTheHashIndex) {
  test::ApiWorld w;
  blockchain::Block stub = body_block(1, 1);
  stub.is_snapshot_stub = true;
  stub.transactions = transfers(1, "s");
  blockchain::Block zero_root = body_block(2, 2);
  zero_root.signature.clear();
  zero_root.tx_root = std::string(64, '0');
  blockchain::Block signed_only = body_block(3, 3);
  signed_only.tx_root = std::string(64, '0');
  {
    auto g = *w.chain->try_write();
    g->chain = {stub, zero_root, signed_only};
    g->index_block_hash("far", 9);
    g->highest_index = 7;
  }
  refresh(w);
  const auto snap = *read_api_snapshot();
  ASSERT_EQ(snap.recent_blocks.size(), 3u);
  EXPECT_FALSE(snap.recent_blocks[0].materialized);
  EXPECT_FALSE(snap.recent_blocks[1].materialized);
  EXPECT_TRUE(snap.recent_blocks[2].materialized);
  EXPECT_EQ(snap.height, 9u);
  EXPECT_EQ(cached_block_height(), 9u);
}

TEST(NodeInfoRoutes, LedgerSlotsBeforeAndAfterTheFirstRefresh) {
  const http::Handler handler = ledger_slots_handler();
  {
    test_support::CapturedLog log;
    for (int i = 0; i < 2; ++i) {
      const http::Response r = runtime::run_to_completion(handler({}, {}));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"block_height":0,"current_slot":0})");
    }
    EXPECT_EQ(log.count("[/ledger/slots inline] Snapshot cache not ready"), 2u);
  }
  test::ApiWorld w;
  {
    auto g = *w.chain->try_write();
    g->chain = {body_block(4, 10), body_block(5, 12)};
    g->current_slot = 15;
  }
  refresh(w);
  const http::Response r = runtime::run_to_completion(handler({}, {}));
  EXPECT_EQ(r.body, nlohmann::json({{"block_height", 5},
                                    {"chain_len", 2},
                                    {"current_slot", 15},
                                    {"last_block_slot", 12},
                                    {"latest_block_hash", test::hash_of(12)}})
                        .dump());
}

TEST(NodeInfoRoutes, VersionAndLumetStats) {
  EXPECT_EQ(runtime::run_to_completion(version_handler()({}, {})).body,
            R"({"chain":"velta-mainnet","features":["vornic_bft","poh","quic","smart_contracts","defi"],)"
            R"("name":"velta-blockchain","protocol":"1.0.0","version":"0.1.0"})");
  EXPECT_EQ(runtime::run_to_completion(lumet_stats_handler()({}, {})).body,
            R"({"enabled":false,"message":"Lumet pipeline not initialized"})");
}

TEST(NodeInfoRoutes, LumetStatsOfTheRegisteredPipeline) {
  auto pipeline = std::make_shared<blockchain::LumetPipeline>(blockchain::LumetConfig{}, nullptr);
  pipeline->transactions_processed = 12;
  ASSERT_TRUE(blockchain::register_lumet_pipeline(pipeline));
  EXPECT_EQ(runtime::run_to_completion(lumet_stats_handler()({}, {})).body,
            R"({"transactions_processed":12,"wavefronts_executed":0,"conflicts_detected":0,"rollbacks_performed":0,)"
            R"("preexec_hits":0,"preexec_misses":0,"avg_wavefront_size":0.0,"avg_parallelism":0.0,)"
            R"("current_wavefront_size":8192,"conflict_rate":0.0,"preexec_cache_entries":0,"lock_shards":64,)"
            R"("total_build_time_ms":0.0,"total_exec_time_ms":0.0})");
}

}  // namespace
}  // namespace velta::api
