#include "api/block_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/block_serve_throttle.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "storage/block_cache.hpp"
#include "runtime/testing.hpp"
#include "query_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_block;
using test::body_json;
using test::hash_of;

TEST(BlockServeThrottle, TwoPerAddressLoopbackExemptEntryDroppedWhenIdle) {
  {
    auto a = acquire_block_serve_permit("10.0.0.5");
    auto b = acquire_block_serve_permit("10.0.0.5");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(acquire_block_serve_permit("10.0.0.5"));
    EXPECT_TRUE(acquire_block_serve_permit("10.0.0.6"));
    for (const char* exempt : {"127.0.0.1", "127.9.9.9", "::1", ""}) {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(acquire_block_serve_permit(exempt)) << exempt;
    }
    auto mapped1 = acquire_block_serve_permit("::ffff:127.0.0.1");
    auto mapped2 = acquire_block_serve_permit("::ffff:127.0.0.1");
    EXPECT_FALSE(acquire_block_serve_permit("::ffff:127.0.0.1"));
    EXPECT_EQ(block_serve_tracked_addresses(), 2u);
    a.reset();
    EXPECT_TRUE(acquire_block_serve_permit("10.0.0.5"));
  }
  EXPECT_EQ(block_serve_tracked_addresses(), 0u);

  // A refused range route answers the throttled reply before reading anything.
  test::ApiWorld w;
  auto q = w.query_sources();
  auto a = acquire_block_serve_permit("10.0.0.5");
  auto b = acquire_block_serve_permit("10.0.0.5");
  for (auto reply : {test::run(handle_blocks_by_height({}, "10.0.0.5", q, std::chrono::seconds(2))),
                     test::run(serve_blocks_by_slot({}, "10.0.0.5", q, std::chrono::seconds(2))),
                     test::run(blocks_range_handler({}, "10.0.0.5", q, std::chrono::seconds(5)))}) {
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.body, R"({"error":"too_many_concurrent_requests","max_per_ip":2})");
  }
}

TEST(SingleBlockRoute, SourcesInOrder) {
  test::ApiWorld w;
  test::QueryStores stores;
  auto q = w.query_sources();

  w.snapshot.reset();
  auto unavailable = test::run(handle_get_block(5, q));
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":"blockchain state temporarily unavailable","retry_after_ms":1000})");

  // The snapshot's summary.
  w.snapshot = ApiSnapshot{};
  ApiBlockSummary summary;
  summary.slot = 5;
  summary.index = 4;
  summary.hash = hash_of(5);
  summary.leader_pubkey = "leader";
  summary.materialized = true;
  summary.transactions = std::make_shared<const std::vector<blockchain::TxSummary>>(
      std::vector<blockchain::TxSummary>{{7, "sig", "alice", "bob", "h", 1, 9}});
  w.snapshot->recent_blocks.push_back(summary);
  auto from_snapshot = test::run(handle_get_block(5, q));
  EXPECT_EQ(from_snapshot.body,
            R"({"block_height":4,"block_time":0,"blockhash":")" + hash_of(5) +
                R"(","difficulty":0,"leader_pubkey":"leader","parent_hash":"","size":0,"slot":5,)"
                R"("transactions":[{"amount":7,"from":"alice","signature":"sig","timestamp":9,"to":"bob"}],)"
                R"("validator":"leader"})");

  // The window, unless its lock is taken.
  (*w.chain->try_write())->chain = {body_block(6, 6)};
  EXPECT_EQ(body_json(test::run(handle_get_block(6, q)))["blockhash"], hash_of(6));
  {
    auto writer = w.chain->try_write();
    EXPECT_EQ(test::run(handle_get_block(6, q)).status, 404);
  }

  // The database: a slot read, then a key read whose slot must match.
  w.database = stores.database;
  blockchain::Block stored = body_block(7, 7);
  stored.leader_pubkey = "lead";
  stored.validator = "other";
  test::store_block(stores.database->db(), stored);
  blockchain::Block stub = body_block(8, 8);
  stub.is_snapshot_stub = true;
  test::store_block(stores.database->db(), stub);
  blockchain::Block empty = body_block(9, 9);
  empty.signature.clear();
  test::store_block(stores.database->db(), empty);
  test::store_block(stores.database->db(), body_block(10, 30));

  json full = body_json(test::run(handle_get_block(7, q)));
  EXPECT_EQ(full.size(), 18u);
  EXPECT_FALSE(full.contains("vrf_proof"));
  EXPECT_EQ(full["validator"], "lead");
  EXPECT_TRUE(full["state_root"].is_null());
  EXPECT_TRUE(full["temporal_anchor"].is_null());
  EXPECT_EQ(body_json(test::run(handle_get_block(8, q)))["is_snapshot_stub"], true);
  auto not_materialized = test::run(handle_get_block(9, q));
  EXPECT_EQ(not_materialized.status, 404);
  EXPECT_EQ(not_materialized.body, R"({"error":"Block body not materialized for slot 9"})");
  auto other_slot = test::run(handle_get_block(10, q));
  EXPECT_EQ(other_slot.status, 404);
  EXPECT_EQ(other_slot.body, R"({"error":"Block not found for slot 10"})");
  EXPECT_EQ(body_json(test::run(handle_get_block(30, q)))["index"], 10);
}

std::vector<std::uint64_t> indexes(const http::Response& r) {
  std::vector<std::uint64_t> out;
  for (const auto& b : body_json(r)) out.push_back(b["index"]);
  return out;
}

TEST(BlocksByHeight, RangesCutsAndLedgerFallback) {
  test::ApiWorld w;
  auto q = w.query_sources();
  (*w.chain->try_write())->chain = {};
  {
    auto blocks = test::linked_blocks(2100);
    auto g = *w.chain->try_write();
    g->chain.assign(blocks.begin(), blocks.end());
  }
  auto by_height = [&](QueryMap query) {
    return test::run(handle_blocks_by_height(std::move(query), "127.0.0.1", q, std::chrono::milliseconds(50)));
  };
  EXPECT_EQ(indexes(by_height({})), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto wide = indexes(by_height({{"from", "5"}, {"to", "100000"}}));
  ASSERT_EQ(wide.size(), 2000u);
  EXPECT_EQ(wide.front(), 5u);
  EXPECT_EQ(wide.back(), 2004u);
  EXPECT_EQ(indexes(by_height({{"from", "abc"}, {"start", "7"}})).front(), 0u);
  EXPECT_EQ(indexes(by_height({{"start", "7"}, {"end", "9"}})), (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(by_height({{"from", "5000"}}).body, "[]");
  EXPECT_EQ(by_height({{"from", "9"}, {"to", "9"}}).body, "[]");

  // Two canonical blocks at consecutive heights that do not link end the reply before the
  // second: the tip links to a second block of height 4, while the later one of height 4 wins.
  {
    auto blocks = test::linked_blocks(6);
    blockchain::Block side = blocks[4];
    side.hash = hash_of(404);
    side.previous_hash = blocks[4].hash;
    blocks[5].previous_hash = side.hash;
    auto g = *w.chain->try_write();
    g->chain = {blocks[0], blocks[1], blocks[2], blocks[3], side, blocks[4], blocks[5]};
  }
  EXPECT_EQ(indexes(by_height({})), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

  // A busy lock: the stored tip, then the ledger by height.
  test::QueryStores stores;
  w.ledger = stores.open_ledger();
  w.database = stores.database;
  auto ledger_blocks = test::linked_blocks(5);
  for (const auto& b : ledger_blocks) {
    test::store_block(*w.ledger->db, b);
    test::store_block(stores.database->db(), b);
  }
  blockchain::Block misplaced = ledger_blocks[3];
  misplaced.index = 30;
  {
    auto writer = w.chain->try_write();
    EXPECT_EQ(indexes(by_height({})), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  }

  // A ledger key holding a block of another index is a gap.
  (*w.chain->try_write())->chain = {ledger_blocks[0], ledger_blocks[1], ledger_blocks[2], ledger_blocks[4]};
  test::store_block(*w.ledger->db, misplaced, 3);
  test_support::CapturedLog log;
  EXPECT_EQ(indexes(by_height({})), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(log.contains("storage key 3 contained block index 30"));
}

TEST(BlockByHash, PlacesInOrder) {
  test::ApiWorld w;
  test::QueryStores stores;
  auto q = w.query_sources();
  auto by_hash = [&](QueryMap query) { return test::run(handle_block_by_hash(std::move(query), q)); };

  auto missing = by_hash({});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"missing ?hash=<block hash hex>"})");

  const std::string h = hash_of(5);
  (*w.chain->try_write())->chain = {body_block(5, 5)};
  EXPECT_EQ(indexes(by_hash({{"hash", "  " + h + "\t"}})), (std::vector<std::uint64_t>{5}));
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(by_hash({{"hash", upper}}).body, "[]");

  // A stub in the window, the materialized copy in the database.
  (*w.chain->try_write())->chain.front().is_snapshot_stub = true;
  EXPECT_EQ(by_hash({{"hash", h}}).body, "[]");
  w.database = stores.database;
  blockchain::Block stored = body_block(5, 5);
  stored.poh = "stored";
  test::store_block(stores.database->db(), stored);
  EXPECT_EQ(body_json(by_hash({{"hash", h}}))[0]["poh"], "stored");

  // A hash known only as a proposal.
  const std::string p = hash_of(77);
  (*w.proposed.try_write())->emplace(77, std::vector<blockchain::Block>{body_block(70, 77)});
  EXPECT_EQ(indexes(by_hash({{"hash", p}})), (std::vector<std::uint64_t>{70}));
}

TEST(BlocksRange, SlotWindowAndLockTimeout) {
  test::ApiWorld w;
  auto q = w.query_sources();
  {
    auto g = *w.chain->try_write();
    for (std::uint64_t slot = 0; slot <= 700; ++slot) g->chain.push_back(body_block(slot, slot));
    g->chain[505].is_snapshot_stub = true;
  }
  auto range = [&](QueryMap query) {
    return test::run(blocks_range_handler(std::move(query), "127.0.0.1", q, std::chrono::milliseconds(50)));
  };
  auto slots = [&](QueryMap query) {
    std::vector<std::uint64_t> out;
    for (const auto& b : body_json(range(std::move(query)))) out.push_back(b["slot"]);
    return out;
  };
  EXPECT_EQ(slots({}).size(), 11u);
  auto from500 = slots({{"from", "500"}});
  EXPECT_EQ(from500.size(), 10u);  // 500..510 without the stub at 505
  EXPECT_EQ(from500.back(), 510u);
  auto wide = slots({{"from", "500"}, {"to", "900"}});
  EXPECT_EQ(wide.back(), 600u);
  EXPECT_EQ(slots({{"start", "500"}, {"end", "600"}}).back(), 10u);
  EXPECT_EQ(slots({{"from", "-5"}}).front(), 0u);
  EXPECT_EQ(slots({{"from", "+7"}}).front(), 7u);
  EXPECT_EQ(range({{"from", "20"}, {"to", "10"}}).body, "[]");

  auto writer = w.chain->try_write();
  auto timed_out = range({});
  EXPECT_EQ(timed_out.status, 500);
}

TEST(BlocksBySlot, CanonicalBlocksOfTheRange) {
  test::ApiWorld w;
  auto q = w.query_sources();
  {
    auto blocks = test::linked_blocks(30, 100);
    blocks.push_back(body_block(99, 125, hash_of(9125)));  // not on the walk from the tip
    std::swap(blocks[blocks.size() - 1], blocks[blocks.size() - 2]);
    auto g = *w.chain->try_write();
    g->chain.assign(blocks.begin(), blocks.end());
  }
  auto by_slot = [&](QueryMap query) {
    std::vector<std::uint64_t> out;
    auto r = test::run(serve_blocks_by_slot(std::move(query), "127.0.0.1", q, std::chrono::milliseconds(50)));
    for (const auto& b : body_json(r)) out.push_back(b["slot"]);
    return out;
  };
  EXPECT_EQ(by_slot({{"start", "120"}, {"end", "127"}}),
            (std::vector<std::uint64_t>{120, 121, 122, 123, 124, 125, 126}));
  EXPECT_TRUE(by_slot({{"from", "120"}, {"to", "120"}}).empty());
}

TEST(BlocksBySlot, QueryBoundsAndTheTwoThousandBlockCap) {
  test::ApiWorld w;
  auto q = w.query_sources();
  {
    auto blocks = test::linked_blocks(2100, 0);
    auto g = *w.chain->try_write();
    g->chain.assign(blocks.begin(), blocks.end());
  }
  auto by_slot = [&](QueryMap query) {
    std::vector<std::uint64_t> out;
    auto r = test::run(serve_blocks_by_slot(std::move(query), "127.0.0.1", q, std::chrono::milliseconds(50)));
    for (const auto& b : body_json(r)) out.push_back(b["slot"]);
    return out;
  };
  const struct {
    QueryMap query;
    std::uint64_t first, last, count;
  } cases[] = {
      {{{"from", "5"}}, 5, 14, 10},
      {{{"from", "5"}, {"to", "9000"}}, 5, 2004, 2000},
      {{{"from", "abc"}}, 0, 9, 10},
      {{{"from", "5"}, {"to", "-1"}}, 5, 14, 10},
      {{{"start", "7"}, {"end", "9"}}, 7, 8, 2},
  };
  for (const auto& c : cases) {
    const auto slots = by_slot(c.query);
    ASSERT_EQ(slots.size(), c.count) << c.query.begin()->second;
    EXPECT_EQ(slots.front(), c.first);
    EXPECT_EQ(slots.back(), c.last);
  }
}

TEST(BlocksRange, TransactionsTheWindowReleasedComeFromTheStore) {
  storage::clear_block_caches();
  test::ApiWorld w;
  test::QueryStores stores;
  w.database = stores.database;
  auto q = w.query_sources();
  {
    auto g = *w.chain->try_write();
    g->body_keep = 2;
    g->finalized_slot = 1'000;
    for (auto b : test::linked_blocks(6, 100)) {
      transaction::Transaction tx;
      tx.signature = "tx" + std::to_string(b.index);
      tx.amount = 1;
      b.transactions = {tx};
      test::store_block(stores.database->db(), b);
      blockchain::append_replayed_block(g, std::move(b));
    }
    ASSERT_TRUE(g->body_released(g->chain.front()));
    ASSERT_TRUE(g->chain.front().transactions.empty());
  }
  const auto signatures = [](const json& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) {
      for (const auto& tx : b["transactions"]) out.push_back(tx["signature"]);
    }
    return out;
  };
  auto range = test::run(
      blocks_range_handler({{"from", "100"}, {"to", "106"}}, "127.0.0.1", q, std::chrono::milliseconds(50)));
  EXPECT_EQ(signatures(body_json(range)), (std::vector<std::string>{"tx0", "tx1", "tx2", "tx3", "tx4", "tx5"}));
  auto by_hash = test::run(handle_block_by_hash({{"hash", hash_of(101)}}, q));
  EXPECT_EQ(signatures(body_json(by_hash)), (std::vector<std::string>{"tx1"}));
  storage::clear_block_caches();
}

}  // namespace
}  // namespace velta::api
