#include "api/transaction_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/testing.hpp"
#include "query_support.hpp"
#include "storage/keys.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_json;

TEST(TransactionLookup, RecordThenSlot) {
  test::ApiWorld w;
  test::QueryStores stores;
  auto q = w.query_sources();
  w.database = stores.database;
  auto& db = stores.database->db();

  auto unknown = test::run(handle_get_transaction("nope", q, std::chrono::milliseconds(20)));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Transaction not found"})");

  transaction::Transaction tx;
  tx.signature = "sig-1";
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = 5;
  tx.fee = 7;
  const std::string key = transaction::canonical_tx_hash(tx);
  ASSERT_TRUE(db.put(db.cf(storage::CONFIRMED_TX_CF), storage::as_bytes(key), *transaction::encode_transaction_record(tx)));
  ASSERT_TRUE(db.put(db.cf(storage::TRANSACTION_INDEX_CF), storage::as_bytes("sig-1"), storage::as_bytes(key)));

  // Stored, but in no block the searches reach.
  auto orphan = test::run(handle_get_transaction(key, q, std::chrono::milliseconds(20)));
  ASSERT_EQ(orphan.status, 200);
  EXPECT_TRUE(body_json(orphan)["slot"].is_null());
  EXPECT_EQ(orphan.body.substr(0, 39), R"({"signature":"sig-1","slot":null,"statu)");

  // Found through transaction_index, its block in the window.
  blockchain::Block block = test::body_block(3, 30);
  block.transactions = {tx};
  (*w.chain->try_write())->chain = {block};
  json found = body_json(test::run(handle_get_transaction("sig-1", q, std::chrono::milliseconds(20))));
  EXPECT_EQ(found["slot"], 30);
  EXPECT_EQ(found["status"], "confirmed");
  EXPECT_EQ(found["transaction"]["message"]["instructions"][0]["parsed"]["info"]["tessel"], 5);
  EXPECT_EQ(found["transaction"]["meta"]["status"], (json{{"Ok", nullptr}}));

  // A stub never contains a transaction.
  (*w.chain->try_write())->chain.front().is_snapshot_stub = true;
  EXPECT_FALSE(block_contains_transaction((*w.chain->try_read())->chain.front(), "sig-1", key));
}

}  // namespace
}  // namespace velta::api
