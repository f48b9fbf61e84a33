#include "api/indexer_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "query_support.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_json;

storage::IndexedTransaction route_tx(std::string hash, std::string from, std::string to, std::uint64_t slot,
                                     u128 amount) {
  storage::IndexedTransaction tx;
  tx.tx_hash = std::move(hash);
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.slot = slot;
  tx.block_height = slot / 2;
  tx.amount = amount;
  tx.fee = 3;
  tx.tx_type = "Transfer";
  tx.timestamp = 99;
  return tx;
}

TEST(IndexerRoutes, NotInitialized) {
  const IndexerSource none = [] { return std::shared_ptr<blockchain::AddressIndexer>(); };
  const std::string body = R"({"error":"Indexer not initialized"})";
  for (const http::Response& r :
       {test::run(handle_indexer_search(none, {})), test::run(handle_indexer_transaction(none, "h")),
        test::run(handle_indexer_account(none, "a")), test::run(handle_indexer_top_accounts(none)),
        test::run(handle_indexer_stats(none))}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, body);
  }
}

TEST(IndexerRoutes, QueryDecoding) {
  struct Case {
    const char* query;
    bool ok;
  };
  for (const Case c : {Case{"", true}, Case{"limit=%2B5&unknown=x&unknown=y", true}, Case{"address=", true},
                       Case{"limit=-1", false}, Case{"from_slot=abc", false}, Case{"limit=", false},
                       Case{"limit=1&limit=2", false}, Case{"max_amount=340282366920938463463374607431768211455", true},
                       Case{"max_amount=340282366920938463463374607431768211456", false},
                       Case{"to_slot=18446744073709551616", false}}) {
    EXPECT_EQ(decode_indexer_search_query(c.query).has_value(), c.ok) << c.query;
  }
  const auto q = *decode_indexer_search_query("address=a&tx_type=Transfer&min_amount=5&from_slot=7&offset=2");
  EXPECT_EQ(q.address, "a");
  EXPECT_EQ(q.tx_type, "Transfer");
  EXPECT_EQ(q.min_amount, u128{5});
  EXPECT_EQ(q.from_slot, 7u);
  EXPECT_EQ(q.offset, 2u);
  EXPECT_FALSE(q.limit.has_value());

  http::Request bad;
  bad.query = "limit=x";
  EXPECT_TRUE(indexer_search_query_guard().check(bad).has_value());
}

TEST(IndexerRoutes, TypedRecords) {
  test::QueryStores stores;
  auto indexer = std::make_shared<blockchain::AddressIndexer>(stores.database->db_handle());
  const IndexerSource source = [indexer] { return indexer; };
  const u128 big = (u128{1} << 64) + 1;
  indexer->write_address_index_keys(std::vector<storage::IndexedTransaction>{
      route_tx("t1", "alice", "bob", 7, big), route_tx("t2", "bob", "alice", 7, 5)});

  const http::Response tx = test::run(handle_indexer_transaction(source, "t1"));
  EXPECT_EQ(tx.body,
            R"({"tx_hash":"t1","block_height":3,"slot":7,"from":"alice","to":"bob","amount":18446744073709551617,)"
            R"("fee":3,"tx_type":"Transfer","timestamp":99,"status":"Confirmed"})");
  EXPECT_EQ(test::run(handle_indexer_transaction(source, "T1")).status, 404);
  EXPECT_EQ(test::run(handle_indexer_transaction(source, "T1")).body, R"({"error":"Transaction not found"})");

  EXPECT_EQ(test::run(handle_indexer_account(source, "alice")).body,
            R"({"address":"alice","tx_count":2,"total_sent":18446744073709551617,"total_received":5,)"
            R"("first_seen_slot":7,"last_seen_slot":7,"last_tx_hash":"t2"})");
  EXPECT_EQ(test::run(handle_indexer_account(source, "nobody")).body, R"({"error":"Account not found"})");

  const json top = body_json(test::run(handle_indexer_top_accounts(source)));
  EXPECT_EQ(top.size(), 2u);
  EXPECT_EQ(test::run(handle_indexer_stats(source)).body,
            R"({"total_transactions_indexed":2,"total_blocks_indexed":0,"unique_addresses":2,)"
            R"("latest_indexed_slot":7,"latest_indexed_height":0})");

  // Equal slots keep the address's list order; the page's own keys follow the items.
  blockchain::IndexSearchQuery by_bob;
  by_bob.address = "bob";
  by_bob.limit = 1;
  const std::string page = test::run(handle_indexer_search(source, by_bob)).body;
  EXPECT_EQ(page.substr(0, 21), R"({"items":[{"tx_hash":)");
  EXPECT_NE(page.find(R"("tx_hash":"t1")"), std::string::npos);
  EXPECT_EQ(page.substr(page.find("],\"total\"")), R"(],"total":2,"limit":1,"offset":0,"has_more":true})");
  EXPECT_EQ(body_json(test::run(handle_indexer_search(source, {})))["total"], 2);
}

}  // namespace
}  // namespace velta::api
