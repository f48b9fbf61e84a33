#include "api/history_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "query_support.hpp"
#include "storage/keys.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_json;

blockchain::TxSummary history_tx(std::string sig, std::string from, std::string to, u128 amount = 1) {
  blockchain::TxSummary tx;
  tx.signature = std::move(sig);
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = 2;
  tx.timestamp = 3;
  return tx;
}

blockchain::BlockSummary history_block(std::uint64_t index, std::uint64_t slot,
                                       std::vector<blockchain::TxSummary> txs) {
  blockchain::BlockSummary b;
  b.index = index;
  b.slot = slot;
  b.hash = "h" + std::to_string(index);
  b.transactions = std::make_shared<const std::vector<blockchain::TxSummary>>(std::move(txs));
  return b;
}

struct FakeHistory {
  std::optional<ApiSnapshot> snapshot = ApiSnapshot{};
  std::shared_ptr<storage::Store> store;
  Result<u128> stored = Err(std::string("no accounts family"));
  u128 map_total = 0;
  int stored_reads = 0;

  HistorySources sources() {
    HistorySources s;
    s.snapshot = [this] { return snapshot; };
    s.store = [this] { return store; };
    s.stored_supply = [this] {
      ++stored_reads;
      return stored;
    };
    s.account_map_supply = [this] { return map_total; };
    return s;
  }
};

TEST(TransactionHistory, NewestBlockFirstWithCursor) {
  FakeHistory f;
  f.snapshot->recent_blocks = {
      history_block(1, 10, {history_tx("a1", "alice", "bob"), history_tx("x1", "carol", "dave")}),
      history_block(2, 25, {history_tx("a2", "bob", "alice"), history_tx("a3", "alice", "alice")}),
  };
  auto history = [&](std::string query) {
    return body_json(transaction_history_reply(f.sources(), "alice", decode_query_map(query)));
  };
  auto signatures = [](const json& body) {
    std::vector<std::string> out;
    for (const auto& e : body["transactions"]) out.push_back(e["signature"]);
    return out;
  };
  using V = std::vector<std::string>;
  json all = history("");
  EXPECT_EQ(signatures(all), (V{"a2", "a3", "a1"}));  // the self-transfer once
  EXPECT_EQ(all["limit"], 50);
  EXPECT_EQ(all["total_found"], 3);
  EXPECT_EQ(all["transactions"][0],
            (json{{"amount", 1}, {"block_hash", "h2"}, {"block_slot", 2}, {"fee", 2}, {"from", "bob"},
                  {"signature", "a2"}, {"status", "confirmed"}, {"timestamp", 3}, {"to", "alice"}}));
  EXPECT_EQ(history("limit=abc")["limit"], 50);
  EXPECT_EQ(history("limit=0")["transactions"], json::array());
  EXPECT_EQ(history("limit=0")["total_found"], 0);
  EXPECT_EQ(signatures(history("limit=1")), V{"a2"});
  EXPECT_EQ(signatures(history("before=unknown")), V{});
  EXPECT_EQ(signatures(history("before=a3")), V{"a1"});
  EXPECT_EQ(signatures(history("before=x1")), V{});  // another address's, the last visited

  test_support::CapturedLog log;
  f.snapshot.reset();
  const http::Response r = transaction_history_reply(f.sources(), "alice", {});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(log.count("[/transaction/history/alice] Snapshot cache not ready -- returning 503"), 1u);
}

TEST(SignatureStatuses, BothStoresThenNull) {
  test::QueryStores stores;
  auto& db = stores.database->db();
  ASSERT_TRUE(db.put(db.cf(storage::CONFIRMED_TX_CF), "both", "x"));
  ASSERT_TRUE(db.put(db.cf(storage::UNCONFIRMED_TX_CF), "both", "x"));
  ASSERT_TRUE(db.put(db.cf(storage::UNCONFIRMED_TX_CF), "pending", "x"));
  // A committed transaction: its row under its id, its signature in transaction_index.
  ASSERT_TRUE(db.put(db.cf(storage::CONFIRMED_TX_CF), "id-1", "x"));
  ASSERT_TRUE(db.put(db.cf(storage::TRANSACTION_INDEX_CF), "sig-1", "id-1"));
  FakeHistory f;
  f.store = stores.database->db_handle();
  for (const char* flag : {"", R"(,"searchTransactionHistory":null)", R"(,"searchTransactionHistory":true)"}) {
    const std::string body = std::string(R"({"signatures":["both","unknown","pending","sig-1"])") + flag + "}";
    const http::Response r = test::run(handle_signature_statuses(f.sources(), body));
    EXPECT_EQ(r.body,
              R"({"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[)"
              R"({"confirmationStatus":"finalized","confirmations":null,"err":null,"slot":0},null,)"
              R"({"confirmationStatus":"processed","confirmations":1,"err":null,"slot":0},)"
              R"({"confirmationStatus":"finalized","confirmations":null,"err":null,"slot":0}]}})")
        << flag;
  }
  EXPECT_EQ(test::run(handle_signature_statuses(f.sources(), R"({"other":1})")).status, 400);
}

TEST(TotalSupply, SourcesInTurn) {
  FakeHistory f;
  f.snapshot->balance_total = 1000;
  f.stored = u128{7};
  EXPECT_EQ(test::run(handle_total_supply(f.sources())).body, "1000");
  EXPECT_EQ(f.stored_reads, 0);
  f.snapshot.reset();
  const u128 big = (u128{1} << 64) + 5;
  f.stored = big;
  const http::Response r = test::run(handle_total_supply(f.sources()));
  EXPECT_EQ(r.body, "18446744073709551621");
  EXPECT_EQ(r.content_type.substr(0, 10), "text/plain");
  f.stored = Err(std::string("missing"));
  f.map_total = 12;
  EXPECT_EQ(test::run(handle_total_supply(f.sources())).body, "12");
}

TEST(TotalSupply, AccountMapSkipsABusyEntry) {
  account::AccountMap accounts;
  accounts.insert("a", account::make_account_entry(account::AccountData{5, std::nullopt}));
  accounts.insert("b", account::make_account_entry(account::AccountData{7, std::nullopt}));
  auto busy = accounts.get("b");
  auto writer = busy->try_write();
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(account_map_total(accounts), 5u);
  writer.reset();
  EXPECT_EQ(account_map_total(accounts), 12u);
}

}  // namespace
}  // namespace velta::api
