#include "api/block_documents.hpp"

#include <gtest/gtest.h>

#include "api/node_info_routes.hpp"
#include "api/slot_progress.hpp"
#include "blockchain/block_json.hpp"
#include "query_support.hpp"
#include "storage/block_lookup.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_json;

ApiBlockSummary summary_of(std::uint64_t index, std::uint64_t slot, bool materialized = true) {
  ApiBlockSummary s;
  s.index = index;
  s.slot = slot;
  s.hash = test::hash_of(slot * 1000 + index);
  s.parent_hash = "parent-" + std::to_string(index);
  s.leader_pubkey = "leader";
  s.timestamp = 1'700'000'000 + slot;
  s.transaction_count = 2;
  s.materialized = materialized;
  return s;
}

TEST(BlockchainInfo, EpochsSlotLengthAndEmptySnapshot) {
  ApiSnapshot s;
  s.current_slot = 172'799;
  json doc = blockchain_info_document(s, 400);
  EXPECT_EQ(doc["epoch"], 0);
  EXPECT_EQ(doc["slot_in_epoch"], 172'799);
  s.current_slot = 172'800;
  s.height = 90;
  s.tip_slot = 172'790;
  s.finalized_slot = 172'780;
  doc = blockchain_info_document(s, 250);
  EXPECT_EQ(doc["epoch"], 1);
  EXPECT_EQ(doc["slot_in_epoch"], 0);
  EXPECT_EQ(doc["block_time"].get<double>(), 0.25);
  EXPECT_EQ(doc["block_height"], 90);
  EXPECT_EQ(doc["last_block_slot"], 172'790);
  EXPECT_EQ(doc["slot_progress"], build_slot_progress(172'800, 90, 172'790, 172'780));
  EXPECT_EQ(doc["features"],
            json({"proof_of_history", "proof_of_stake", "smart_contracts", "fast_finality", "sharding"}));
  EXPECT_EQ(doc["tps"], 65'000);
  EXPECT_EQ(doc["chain_id"], "velta-mainnet");
  EXPECT_EQ(doc["consensus"], "Vornic BFT + PoH");

  // An empty snapshot: zeros, and no latest block.
  const http::Response empty = blockchain_info_reply(ApiSnapshot{}, 400);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(body_json(empty)["block_height"], 0);
  EXPECT_EQ(body_json(empty)["slot_progress"], build_slot_progress(0, 0, 0, 0));
  const http::Response none = latest_block_summary_reply(ApiSnapshot{});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"No blocks found"})");
}

TEST(BlockchainInfo, SlotLengthComesFromTheEnvironmentButNotForTheLatestBlock) {
  test::ApiWorld w;
  w.snapshot->recent_blocks = {summary_of(1, 1)};
  std::map<std::string, http::Handler> handlers;
  add_block_document_handlers(handlers, w.query_sources(), [] { return Result<std::optional<blockchain::Block>>(); });
  const struct {
    std::optional<std::string> slot_ms;
    double block_time;
  } cases[] = {{"250", 0.25}, {std::nullopt, 0.4}};
  for (const auto& c : cases) {
    test_support::ScopedEnv env{{"SLOT_MS", c.slot_ms}, {"VELTA_ENABLE_FAST_SLOTS", "1"}};
    const http::Request req;
    const http::PathParams params;
    const json info = body_json(test::run(handlers.at("GET /blockchain/info")(req, params)));
    EXPECT_EQ(info["block_time"].get<double>(), c.block_time);
    const json latest = body_json(test::run(handlers.at("GET /blocks/latest")(req, params)));
    EXPECT_EQ(latest["block_time"].get<double>(), 0.2);
  }
}

TEST(BlockchainInfo, UnavailableSnapshotBodiesDifferByRoute) {
  test_support::CapturedLog log;
  const http::Response info = blockchain_info_reply(std::nullopt, 400);
  EXPECT_EQ(info.status, 503);
  EXPECT_EQ(info.body, R"({"error":"blockchain state temporarily unavailable","retry_after_ms":1000})");
  EXPECT_EQ(log.count("[/blockchain/info] Snapshot cache not ready -- returning 503"), 1u);
  const http::Response latest = latest_block_summary_reply(std::nullopt);
  EXPECT_EQ(latest.status, 503);
  EXPECT_EQ(latest.body, R"({"error":"Snapshot cache not ready"})");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(LatestBlockSummary, GreatestIndexThenSlotThenTheLaterEntry) {
  const struct {
    const char* name;
    std::vector<ApiBlockSummary> blocks;
    std::size_t chosen;
  } cases[] = {
      {"greatest index", {summary_of(5, 9), summary_of(6, 7), summary_of(4, 10)}, 1},
      {"equal index, greater slot", {summary_of(6, 9), summary_of(6, 8)}, 0},
      {"a full tie: the later entry", {summary_of(6, 8), summary_of(6, 8)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiSnapshot s;
    s.recent_blocks = c.blocks;
    s.recent_blocks.back().hash = "last";  // tells the two tied entries apart
    const ApiBlockSummary& want = s.recent_blocks[c.chosen];
    const http::Response reply = latest_block_summary_reply(s);
    EXPECT_EQ(reply.body, json({{"block_height", want.index}, {"block_time", 0.2}, {"hash", want.hash},
                                {"leader", "leader"}, {"parent_hash", want.parent_hash}, {"slot", want.slot},
                                {"timestamp", want.timestamp}, {"transactions", 2}})
                              .dump());
  }
}

TEST(BlockByNumber, MemoryFirstThenTheStoreBySlotWithABody) {
  test::ApiWorld w;
  test::QueryStores stores;
  w.database = stores.database;
  // Height 5 of an older summary and slot 5 of a newer one: the older wins.
  w.snapshot->recent_blocks = {summary_of(5, 9), summary_of(7, 5), summary_of(8, 11, false)};
  blockchain::Block on_disk = test::body_block(8, 11);
  on_disk.leader_pubkey = "disk-leader";
  on_disk.previous_hash = "prev";
  on_disk.parent_hash = "other";
  on_disk.transactions.resize(3);
  test::store_block(stores.database->db(), on_disk);
  blockchain::Block header_only = test::body_block(9, 12);
  header_only.signature.clear();
  header_only.tx_root = std::string(64, '0');
  test::store_block(stores.database->db(), header_only);
  const auto q = w.query_sources();

  const json memory = body_json(test::run(get_block_by_number(5, q)));
  EXPECT_EQ(memory, json({{"block_height", 5}, {"hash", test::hash_of(9005)}, {"leader", "leader"},
                          {"parent_hash", "parent-5"}, {"slot", 9}, {"source", "memory"},
                          {"timestamp", 1'700'000'009}, {"transactions", 2}}));
  // A summary without its body is skipped; the stored block at that slot answers.
  const json disk = body_json(test::run(get_block_by_number(11, q)));
  EXPECT_EQ(disk, json({{"block_height", 8}, {"hash", test::hash_of(11)}, {"leader", "disk-leader"},
                        {"parent_hash", "prev"}, {"slot", 11}, {"source", "disk"}, {"timestamp", 0},
                        {"transactions", 3}}));
  // The store is read by slot only: 8 is a height there, not a slot.
  for (std::uint64_t n : {12u, 8u, 404u}) {
    SCOPED_TRACE(n);
    const http::Response missing = test::run(get_block_by_number(n, q));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"Block not found in Memory or Disk"})");
  }
  // Without a snapshot the store answers at once, without a warning.
  w.snapshot.reset();
  test_support::CapturedLog log;
  EXPECT_EQ(body_json(test::run(get_block_by_number(11, q)))["source"], "disk");
  EXPECT_EQ(test::run(get_block_by_number(9, q)).status, 404);
  EXPECT_EQ(log.count("Snapshot"), 0u);
}

TEST(LatestBlock, TypedFormNoneAndTheServersNotFoundOnError) {
  test::QueryStores stores;
  storage::LatestBlockSources sources;
  sources.main = stores.database;
  const LatestBlockRead read = [&] { return storage::get_latest_block(sources); };

  const http::Response none = test::run(get_latest_block_reply(read));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"No latest block found"})");

  blockchain::Block b = test::body_block(3, 4);
  test::store_block(stores.database->db(), test::body_block(2, 3));
  test::store_block(stores.database->db(), b);
  const http::Response found = test::run(get_latest_block_reply(read));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.content_type, "application/json");
  EXPECT_EQ(found.body, blockchain::serialize_block_json(b));

  // A ledger whose latest-block record does not decode, with no main database: the error is
  // logged and the reply is the one the server gives a request no route takes.
  auto ledger = stores.open_ledger();
  ASSERT_TRUE(ledger->db->put(ledger->db->cf(storage::BLOCKS_CF), storage::as_bytes(storage::LATEST_BLOCK_KEY),
                              storage::as_bytes("not a block")));
  storage::LatestBlockSources broken;
  broken.legacy_ledger = [&] { return ledger->db; };
  test_support::CapturedLog log;
  const http::Response failed = test::run(get_latest_block_reply([&] { return storage::get_latest_block(broken); }));
  EXPECT_EQ(failed.status, http::standard_rejection_reply(http::Rejection{}).status);
  EXPECT_EQ(failed.status, 404);
  EXPECT_TRUE(failed.body.empty());
  EXPECT_TRUE(failed.content_type.empty());
  EXPECT_EQ(log.count("Failed to fetch latest block: "), 1u);
}

TEST(BlockDocumentRoutes, PathsMethodsAndFallThrough) {
  test::ApiWorld w;
  test::QueryStores stores;
  w.database = stores.database;
  w.snapshot->recent_blocks = {summary_of(7, 7)};
  blockchain::Block latest = test::body_block(7, 7);
  std::map<std::string, http::Handler> handlers;
  add_block_document_handlers(handlers, w.query_sources(), [&] {
    return Result<std::optional<blockchain::Block>>(std::optional<blockchain::Block>(latest));
  });
  handlers["GET /api/status"] = api_status_handler();
  const test::StandInTree tree(std::move(handlers));

  const struct {
    const char* method;
    const char* path;
    int status;
    const char* expect;  // a part of the body; "" for an empty body
  } cases[] = {
      {"GET", "/blocks/7", 200, R"("source":"memory")"},
      {"GET", "/blocks/7/extra", 200, R"("source":"memory")"},
      {"GET", "/blocks/abc", 404, ""},
      {"GET", "/blocks/+7", 404, ""},
      {"POST", "/blocks/7", 405, "HTTP method not allowed"},
      {"GET", "/blocks/latest", 200, R"("block_time":0.2)"},
      {"GET", "/block/latest", 200, R"("index":7)"},
      {"GET", "/block/latest/x", 404, ""},
      {"POST", "/latest-block", 200, R"("index":7)"},
      {"DELETE", "/latest-block/more", 200, R"("index":7)"},
      {"GET", "/blockchain/info", 200, R"("tps":65000)"},
      {"GET", "/api/status", 200, R"("api_version":"2.0.0")"},
      {"GET", "/api/status/x", 404, ""},
      {"POST", "/api/status", 405, "HTTP method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const http::Response reply = tree.answer(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    if (std::string_view(c.expect).empty()) {
      EXPECT_TRUE(reply.body.empty()) << reply.body;
    } else {
      EXPECT_NE(reply.body.find(c.expect), std::string::npos) << reply.body;
    }
  }
}

TEST(ApiStatus, TwoDocumentsDifferOnlyInTheirTime) {
  json a = json::parse(api_status_document(1'700'000'000));
  json b = json::parse(api_status_document(1'700'000'001));
  EXPECT_NE(a, b);
  a.erase("timestamp");
  b.erase("timestamp");
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace velta::api
