#include "api/chain_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/testing.hpp"
#include "query_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_block;
using test::body_json;
using test::hash_of;

TEST(ChainInfo, NormalAndFallbackReplies) {
  test::ApiWorld w;
  test::QueryStores stores;
  auto q = w.query_sources();
  {
    auto blocks = test::linked_blocks(5, 10);
    auto g = *w.chain->try_write();
    g->chain.assign(blocks.begin(), blocks.end());
    g->current_slot = 20;
  }
  json normal = body_json(test::run(handle_chain_info(q, std::chrono::milliseconds(50))));
  EXPECT_EQ(normal.size(), 11u);
  EXPECT_EQ(normal["last_block_slot"], 14);
  EXPECT_EQ(normal["chain_len"], 5);
  EXPECT_EQ(normal["lowest_available_slot"], 10);
  EXPECT_EQ(normal["finalized_hash"], "");

  // A provable finalized hash; then one the tip's path does not carry; then a stub there.
  w.database = stores.database;
  w.finalize(12, hash_of(12));
  EXPECT_EQ(body_json(test::run(handle_chain_info(q, std::chrono::milliseconds(50))))["finalized_hash"], hash_of(12));
  {
    test_support::CapturedLog log;
    w.finalize(13, hash_of(999));
    EXPECT_EQ(body_json(test::run(handle_chain_info(q, std::chrono::milliseconds(50))))["finalized_hash"], "");
    EXPECT_TRUE(log.contains("Suppressing non-canonical finalized hash at slot 13"));
    (*w.chain->try_write())->chain[3].is_snapshot_stub = true;
    (*w.chain->try_write())->chain[3].signature.clear();
    EXPECT_EQ(body_json(test::run(handle_chain_info(q, std::chrono::milliseconds(50))))["finalized_slot"], 13);
    EXPECT_TRUE(log.contains("Suppressing finalized hash at slot 13: no canonical materialized block"));
  }

  const std::uint64_t saved_height = blockchain::HIGHEST_BLOCK_INDEX.load();
  blockchain::HIGHEST_BLOCK_INDEX.store(10'000);
  auto writer = w.chain->try_write();
  json fallback = body_json(test::run(handle_chain_info(q, std::chrono::milliseconds(20))));
  blockchain::HIGHEST_BLOCK_INDEX.store(saved_height);
  EXPECT_EQ(fallback.size(), 13u);
  EXPECT_EQ(fallback["fallback"], true);
  EXPECT_EQ(fallback["fallback_reason"], "lock_timeout");
  EXPECT_EQ(fallback["block_height"], 10'000);
  EXPECT_EQ(fallback["lowest_available_index"], 5904);
  EXPECT_EQ(fallback["lowest_in_memory"], 5904);
  EXPECT_EQ(fallback["chain_len"], 4097);
}

TEST(SnapshotRoutes, SoftFormsAndSupply) {
  test::ApiWorld w;
  auto q = w.query_sources();
  EXPECT_EQ(handle_block_height(q).body, R"({"block_height":0})");
  EXPECT_EQ(handle_blockchain_slot(q).body, R"({"slot":0})");
  EXPECT_EQ(handle_blockchain_supply(q).body,
            R"({"burned":999999999000000000,"circulating":0,"total":999999999000000000})");
  w.snapshot->balance_total = (u128{1} << 64) * 100;
  EXPECT_EQ(handle_blockchain_supply(q).body,
            R"({"burned":0,"circulating":1844674407370955161600,"total":1844674407370955161600})");
  w.snapshot.reset();
  EXPECT_EQ(handle_block_height(q).body, R"({"block_height":0,"error":"cache_not_ready"})");
  EXPECT_EQ(handle_blockchain_slot(q).body, R"({"error":"cache_not_ready","slot":0})");
  EXPECT_EQ(handle_blockchain_supply(q).body, R"({"burned":0,"circulating":0,"error":"cache_not_ready","total":0})");
  EXPECT_EQ(handle_block_height(q).status, 200);
}

TEST(RecentBlockhash, LastValidSlotAndUnavailable) {
  test::ApiWorld w;
  test::QueryStores stores;
  auto q = w.query_sources();
  auto none = test::run(handle_recent_blockhash(q));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body,
            R"({"current_slot":0,"detail":"node has no canonical block within HASH_LIFETIME_SLOTS of realtime; retry )"
            R"(shortly","error":"no_recent_blockhash_available"})");

  w.database = stores.database;
  for (std::uint64_t slot : {1000ull, 18446744073709551615ull - 100}) {
    test::store_block(stores.database->db(), body_block(slot % 1000, slot));
    auto g = *w.chain->try_write();
    g->current_slot = slot + 20;
    g->finalized_slot = slot + 16;
    g->finalized_hashes = {{slot, hash_of(slot)}};
  }
  {
    auto g = *w.chain->try_write();
    g->current_slot = 1020;
    g->finalized_slot = 1016;
    g->finalized_hashes = {{1000, hash_of(1000)}};
  }
  EXPECT_EQ(test::run(handle_recent_blockhash(q)).body, R"({"last_valid_slot":3048,"recent_blockhash":")" + hash_of(1000) + "\"}");
  {
    const std::uint64_t slot = 18446744073709551615ull - 100;
    auto g = *w.chain->try_write();
    g->current_slot = slot + 20;
    g->finalized_slot = slot + 16;
    g->finalized_hashes = {{slot, hash_of(slot)}};
  }
  EXPECT_EQ(body_json(test::run(handle_recent_blockhash(q)))["last_valid_slot"], 18446744073709551615ull);
}

TEST(RecentBlocks, LimitsAndBusyForm) {
  test::ApiWorld w;
  auto q = w.query_sources();
  {
    auto blocks = test::linked_blocks(3);
    auto g = *w.chain->try_write();
    g->chain.assign(blocks.begin(), blocks.end());
  }
  auto recent = [&](std::map<std::string, std::string> query) {
    return body_json(test::run(handle_recent_blocks(std::move(query), q, std::chrono::milliseconds(20))));
  };
  json ten = recent({{"limit", "10"}});
  EXPECT_EQ(ten["total_blocks"], 3);
  ASSERT_EQ(ten["blocks"].size(), 3u);
  EXPECT_EQ(ten["blocks"][2]["height"], 2);
  EXPECT_GT(ten["blocks"][0]["size"], 0);
  json zero = recent({{"limit", "0"}});
  EXPECT_TRUE(zero["blocks"].empty());
  EXPECT_EQ(zero["total_blocks"], 3);
  EXPECT_EQ(recent({{"limit", "abc"}})["requested_limit"], 10);
  auto writer = w.chain->try_write();
  EXPECT_EQ(test::run(handle_recent_blocks({}, q, std::chrono::milliseconds(20))).body,
            R"({"blocks":[],"requested_limit":10,"status":"busy","total_blocks":0})");
}

}  // namespace
}  // namespace velta::api
