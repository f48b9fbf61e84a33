#include "api/pipeline_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "query_support.hpp"
#include "storage/keys.hpp"
#include "testing/captured_log.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_json;
using transaction::Transaction;

Transaction pipeline_tx(std::string sig, std::string from, std::uint64_t timestamp, std::uint64_t fee = 0) {
  Transaction tx;
  tx.signature = std::move(sig);
  tx.from = std::move(from);
  tx.to = "bob";
  tx.timestamp = timestamp;
  tx.fee = fee;
  return tx;
}

// A fabric of `pending` waiting transactions (nothing when absent) and a fixed clock.
struct FakePipeline {
  std::optional<std::vector<Transaction>> pending;
  std::shared_ptr<storage::Store> database;

  PipelineSources sources() {
    PipelineSources s;
    s.fabric.available = [this] { return pending.has_value(); };
    s.fabric.pending_count = [this] { return pending->size(); };
    s.fabric.pending = [this] { return *pending; };
    s.store = [this] { return database; };
    s.now_secs = [] { return std::uint64_t{1000}; };
    return s;
  }
  void fill(std::size_t n, std::uint64_t fee = 0) {
    pending.emplace();
    for (std::size_t i = 0; i < n; ++i) pending->push_back(pipeline_tx("s" + std::to_string(i), "a", 900, fee));
  }
};

TEST(PipelineRoutes, StatusFigures) {
  FakePipeline f;
  EXPECT_EQ(pipeline_status_reply(f.sources()).body,
            R"({"average_tx_fee":0,"newest_tx_age_seconds":0,"oldest_tx_age_seconds":0,"pipeline_size":0,)"
            R"("scan_limited":false,"total_processed":0})");
  struct Case {
    std::size_t pending;
    std::uint64_t size;
    bool limited;
  };
  for (const Case c : {Case{999, 999, false}, Case{1000, 1000, true}, Case{5000, 1000, true}}) {
    f.fill(c.pending);
    const json body = body_json(pipeline_status_reply(f.sources()));
    EXPECT_EQ(body["pipeline_size"], c.size) << c.pending;
    EXPECT_EQ(body["scan_limited"], c.limited) << c.pending;
    EXPECT_EQ(body["total_processed"], c.pending) << c.pending;
  }
  f.pending = {pipeline_tx("a", "x", 400, 10), pipeline_tx("b", "x", 2000, 20), pipeline_tx("c", "x", 900, 31)};
  const json body = body_json(pipeline_status_reply(f.sources()));
  EXPECT_EQ(body["average_tx_fee"], 20);
  EXPECT_EQ(body["oldest_tx_age_seconds"], 600);
  EXPECT_EQ(body["newest_tx_age_seconds"], 0);  // in the future
  // A fee sum that would wrap saturates.
  f.pending = {pipeline_tx("a", "x", 1, UINT64_MAX), pipeline_tx("b", "x", 1, 5)};
  EXPECT_EQ(body_json(pipeline_status_reply(f.sources()))["average_tx_fee"], UINT64_MAX / 2);
}

TEST(PipelineRoutes, ListCutAtAHundred) {
  FakePipeline f;
  EXPECT_EQ(pipeline_list_reply(f.sources()).body, R"({"pipeline_size":0,"transactions":[]})");
  test_support::CapturedLog log;
  f.fill(100);
  json body = body_json(pipeline_list_reply(f.sources()));
  EXPECT_EQ(body["transactions"].size(), 100u);
  EXPECT_EQ(log.count("Pipeline has"), 0u);
  f.fill(150);
  body = body_json(pipeline_list_reply(f.sources()));
  EXPECT_EQ(body["pipeline_size"], 150);
  ASSERT_EQ(body["transactions"].size(), 100u);
  EXPECT_EQ(body["transactions"][99]["signature"], "s99");
  EXPECT_EQ(log.count("Pipeline has 150 transactions, limiting response to 100"), 1u);
}

class TransactionSearch : public ::testing::Test {
 protected:
  void store(std::string_view family, const std::string& key, const Transaction& tx) {
    auto& db = stores_.database->db();
    ASSERT_TRUE(db.put(db.cf(family), storage::as_bytes(key), *transaction::encode_transaction_record(tx)));
  }
  std::vector<std::string> search(std::string query) {
    const http::Response r = test::run(handle_transaction_search(f_.sources(), decode_query_map(query)));
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> out;
    for (const auto& tx : body_json(r)) out.push_back(tx["signature"]);
    return out;
  }

  test::QueryStores stores_;
  FakePipeline f_{std::nullopt, stores_.database->db_handle()};
};

TEST_F(TransactionSearch, OneKeyDecides) {
  store(storage::CONFIRMED_TX_CF, "k1", pipeline_tx("c-old", "alice", 5));
  store(storage::CONFIRMED_TX_CF, "k2", pipeline_tx("c-same", "alice", 9));
  store(storage::CONFIRMED_TX_CF, "k3", pipeline_tx("other", "carol", 42));
  store(storage::UNCONFIRMED_TX_CF, "k0", pipeline_tx("u-same", "alice", 9));
  store(storage::UNCONFIRMED_TX_CF, "k4", pipeline_tx("u-new", "alice", 20));
  const Transaction pending = pipeline_tx("pending", "dave", 1);
  f_.pending = std::vector<Transaction>{pending};

  using V = std::vector<std::string>;
  EXPECT_EQ(search("sender=alice"), (V{"u-new", "c-same", "u-same", "c-old"}));
  EXPECT_EQ(search("hash=nothing&sender=alice"), V{});
  EXPECT_EQ(search("hash=" + transaction::canonical_tx_hash(pending) + "&sender=alice"), V{"pending"});
  EXPECT_EQ(search("hash=k3"), V{"other"});
  EXPECT_EQ(search("timestamp=%2B42"), V{"other"});
  for (const char* bad : {"timestamp=-1", "timestamp=", "timestamp=%2B", "timestamp=18446744073709551616", ""}) {
    EXPECT_EQ(search(bad), V{}) << bad;
  }
  // The same transaction in both families is listed twice.
  store(storage::UNCONFIRMED_TX_CF, "k5", pipeline_tx("other", "carol", 42));
  EXPECT_EQ(search("timestamp=42"), (V{"other", "other"}));
}

TEST(TransactionSearchFamilies, MissingFamilies) {
  test_support::TempDir dir{"velta-api-pipeline", test_support::TempDir::Place::shm_if_writable};
  const std::string_view confirmed_only[] = {"default", storage::CONFIRMED_TX_CF};
  auto store = storage::Store::open(dir.sub("db"), confirmed_only).value();
  ASSERT_TRUE(store->put(store->cf(storage::CONFIRMED_TX_CF), "k",
                         *transaction::encode_transaction_record(pipeline_tx("s", "alice", 3))));
  FakePipeline f{std::nullopt, store};
  EXPECT_EQ(test::run(handle_transaction_search(f.sources(), {{"sender", "alice"}})).body, "[]");
  EXPECT_EQ(body_json(test::run(handle_confirmed_transactions(f.sources()))).size(), 1u);

  const std::string_view nothing[] = {"default"};
  auto bare = storage::Store::open(dir.sub("bare"), nothing).value();
  FakePipeline none{std::nullopt, bare};
  const http::Response r = test::run(handle_confirmed_transactions(none.sources()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(TransactionSearch, ConfirmedListInKeyOrderSkippingBadValues) {
  for (int i = 0; i < 300; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%04d", i);
    store(storage::CONFIRMED_TX_CF, key, pipeline_tx("s" + std::to_string(i), "a", 1));
  }
  auto& db = stores_.database->db();
  ASSERT_TRUE(db.put(db.cf(storage::CONFIRMED_TX_CF), "k0001x", "garbage"));
  const json list = body_json(test::run(handle_confirmed_transactions(f_.sources())));
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0]["signature"], "s0");
  EXPECT_EQ(list[299]["signature"], "s299");
  // The typed form: keys in declaration order.
  EXPECT_EQ(test::run(handle_confirmed_transactions(f_.sources())).body.substr(0, 21), R"([{"recent_blockhash":)");
}

}  // namespace
}  // namespace velta::api
