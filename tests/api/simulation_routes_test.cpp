#include "api/simulation_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "query_support.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/base64.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using test::body_json;
using transaction::Transaction;

Transaction sim_tx(u128 amount, std::uint64_t fee, std::uint64_t units = 0,
                   transaction::TransactionType type = transaction::TransactionType::Transfer) {
  Transaction tx;
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = amount;
  tx.fee = fee;
  tx.compute_units = units;
  tx.transaction_type = type;
  tx.signature = "wrong";
  return tx;
}

std::string base58_of(const Transaction& tx) { return util::base58_encode(*transaction::encode_transaction_record(tx)); }

struct FakeSimulation {
  std::optional<ApiSnapshot> snapshot = ApiSnapshot{};
  u128 balance = 0;
  std::optional<std::size_t> pending;

  SimulationSources sources() {
    SimulationSources s;
    s.snapshot = [this] { return snapshot; };
    s.account_balance = [this](std::string, std::uint64_t) -> runtime::Task<Result<u128>> { co_return balance; };
    s.fabric.available = [this] { return pending.has_value(); };
    s.fabric.pending_count = [this] { return *pending; };
    s.fabric.pending = [] { return std::vector<Transaction>{}; };
    return s;
  }
  http::Response simulate(const std::string& encoded, const std::string& extra = "") {
    return test::run(handle_simulate_transaction(sources(), R"({"encodedTransaction":")" + encoded + "\"" + extra + "}"));
  }
};

TEST(SimulateTransaction, BalanceAndUnits) {
  FakeSimulation f;
  f.snapshot->current_slot = 44;
  f.balance = 15;
  const http::Response ok = f.simulate(base58_of(sim_tx(10, 5)), R"(,"sigVerify":true)");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            R"({"id":1,"jsonrpc":"2.0","result":{"context":{"slot":44},"value":{"accounts":null,"err":null,)"
            R"("logs":["Transaction simulation succeeded"],"returnData":null,"unitsConsumed":5000}}})");
  f.balance = 14;
  const json poor = body_json(f.simulate(base58_of(sim_tx(10, 5, 20'000))));
  EXPECT_EQ(poor["result"]["value"]["err"],
            (json{{"InsufficientFundsForFee", {{"message", "Insufficient funds: need 15 but have 14"}}}}));
  EXPECT_EQ(poor["result"]["value"]["logs"], json::array({"Transaction simulation failed: insufficient funds"}));
  EXPECT_EQ(poor["result"]["value"]["unitsConsumed"], 20000);

  f.snapshot.reset();
  const json call = body_json(f.simulate(base58_of(sim_tx(0, 0, 0, transaction::TransactionType::ContractCall))));
  EXPECT_EQ(call["result"]["context"]["slot"], 0);
  EXPECT_TRUE(call["result"]["value"]["err"].is_null());
  EXPECT_EQ(call["result"]["value"]["logs"], json::array({"Transaction simulation succeeded (no contract executor)"}));
}

TEST(SimulateTransaction, Encodings) {
  FakeSimulation f;
  // base64 of the JSON form.
  std::string json_form;
  transaction::write_transaction_json(sim_tx(0, 0), json_form);
  EXPECT_EQ(f.simulate(util::base64_encode(storage::as_bytes(json_form))).status, 200);
  // A text valid as both is read as base58: "abcd" decodes to bytes that are no transaction
  // either way, and the failure names the JSON reader's error, not the encoding.
  const json both = body_json(f.simulate("abcd"));
  EXPECT_EQ(both["error"]["code"], -32602);
  EXPECT_EQ(both["error"]["message"].get<std::string>().rfind("Failed to deserialize transaction (tried bincode + JSON): ", 0),
            0u);
  for (const char* bad : {"0OI!", "!!!", "ab=c"}) {
    const http::Response r = f.simulate(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":{"code":-32602,"message":"Invalid transaction encoding"},"id":1,"jsonrpc":"2.0"})")
        << bad;
  }
  // A base58 text past the longest transaction is not decoded as base58 (it is no base64
  // either: its length is not a multiple of four).
  EXPECT_FALSE(decode_encoded_transaction(std::string(simulation_base58_max_text() + 1, '2')).has_value());
  EXPECT_TRUE(decode_encoded_transaction(std::string(64, '2')).has_value());

  // Bodies the route refuses before the handler's work.
  for (const char* body : {R"({"sigVerify":true})", R"({"encodedTransaction":5})",
                           R"({"encodedTransaction":"x","sigVerify":"yes"})", "not json"}) {
    EXPECT_EQ(test::run(handle_simulate_transaction(f.sources(), body)).status, 400) << body;
  }
  EXPECT_EQ(test::run(handle_simulate_transaction(f.sources(), "[\"" + base58_of(sim_tx(0, 0)) + "\",null]")).status,
            200);
}

TEST(PrioritizationFees, SlotsAndBacklog) {
  FakeSimulation f;
  auto slots = [&] {
    std::vector<std::uint64_t> out;
    const json body = body_json(prioritization_fees_reply(f.sources()));
    for (const auto& e : body["result"]) out.push_back(e["slot"]);
    return out;
  };
  f.snapshot->current_slot = 1000;
  auto s = slots();
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s.front(), 981u);
  EXPECT_EQ(s.back(), 1000u);
  f.snapshot->current_slot = 10;
  EXPECT_EQ(slots().size(), 11u);
  f.snapshot.reset();
  EXPECT_EQ(prioritization_fees_reply(f.sources()).body,
            R"({"id":1,"jsonrpc":"2.0","result":[{"prioritizationFee":0,"slot":0}]})");
  for (auto [pending, fee] : {std::pair<std::size_t, int>{1000, 0}, {1001, 1000}, {5000, 1000}, {5001, 10000}}) {
    f.pending = pending;
    EXPECT_EQ(body_json(prioritization_fees_reply(f.sources()))["result"][0]["prioritizationFee"], fee) << pending;
  }
}

}  // namespace
}  // namespace velta::api
