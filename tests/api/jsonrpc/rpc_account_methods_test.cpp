#include <gtest/gtest.h>

#include <cstdlib>

#include "account/account_data.hpp"
#include "api/jsonrpc/rpc_read_methods.hpp"
#include "rpc_support.hpp"
#include "staking/min_stake.hpp"
#include "storage/keys.hpp"
#include "transaction/transaction_json.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

json account_reply(std::shared_ptr<const RpcContext> ctx, const std::string& method, const char* params = nullptr) {
  std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}}.dump();
  if (params != nullptr) body.insert(body.size() - 1, std::string(R"(,"params":)") + params);
  json reply = test::rpc_json(std::move(ctx), body);
  return reply.contains("error") ? reply["error"] : reply["result"];
}

json account_error(std::int64_t code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

TEST(RpcSupplyMethods, RentTable) {
  test::RpcWorld w;
  const auto ctx = w.context();
  struct Case {
    const char* params;
    std::uint64_t answer;
  };
  const Case cases[] = {{"[0]", 384},     {"[10]", 414},  {"[165, {}]", 879}, {"[-5]", 384},  {"[1.5]", 384},
                        {R"(["100"])", 384}, {"[]", 384}, {nullptr, 384},    {R"({"a":1})", 384}, {"[1e2]", 384}};
  for (const auto& c : cases) EXPECT_EQ(account_reply(ctx, "getMinimumBalanceForRentExemption", c.params), c.answer);
  // (2^64 - 1 + 128) * 3 is answered with all its digits.
  EXPECT_EQ(test::rpc_http(ctx, R"({"jsonrpc":"2.0","id":1,"method":"getMinimumBalanceForRentExemption",)"
                                R"("params":[18446744073709551615]})")
                .body,
            R"({"jsonrpc":"2.0","id":1,"result":55340232221128655229})");
}

TEST(RpcSupplyMethods, Supply) {
  struct Case {
    u128 circulating;
    const char* value;
  };
  const Case cases[] = {
      {500'000'000'000'000'000ULL,
       R"({"circulating":500000000000000000,"nonCirculating":499999999000000000,"nonCirculatingAccounts":[],)"
       R"("total":999999999000000000})"},
      {1'000'000'000'000'000'000ULL,
       R"({"circulating":1000000000000000000,"nonCirculating":0,"nonCirculatingAccounts":[],)"
       R"("total":1000000000000000000})"},
      {0, R"({"circulating":0,"nonCirculating":999999999000000000,"nonCirculatingAccounts":[],)"
          R"("total":999999999000000000})"},
  };
  for (const auto& c : cases) {
    test::RpcWorld w;
    w.world.snapshot->balance_total = c.circulating;
    w.world.snapshot->tip_slot = c.circulating == 0 ? 0 : 42;
    w.world.snapshot->current_slot = 99;  // the context is the newest block's slot
    EXPECT_EQ(account_reply(w.context(), "getSupply"),
              (json{{"context", {{"slot", c.circulating == 0 ? 0 : 42}}}, {"value", json::parse(c.value)}}));
  }
  test::RpcWorld w;
  w.world.snapshot.reset();
  EXPECT_EQ(account_reply(w.context(), "getSupply"), account_error(-32603, "Snapshot cache not ready"));
}

TEST(RpcSupplyMethods, MinimumValidatorStake) {
  test::RpcWorld w;
  const char* saved = std::getenv("MIN_VALIDATOR_STAKE");
  const std::string previous = saved ? saved : "";
  ::setenv("MIN_VALIDATOR_STAKE", "5000", 1);
  w.min_stake = staking::compute_min_validator_stake();
  EXPECT_EQ(account_reply(w.context(), "getMinimumValidatorStake"),
            json::parse(R"({"description":"Minimum deposit required to register as a validator",)"
                        R"("minimum_stake_tessel":5000})"));
  ::unsetenv("MIN_VALIDATOR_STAKE");
  w.min_stake = staking::compute_min_validator_stake();
  EXPECT_EQ(account_reply(w.context(), "getMinimumValidatorStake")["minimum_stake_tessel"], 1'000'000'000);
  if (saved) ::setenv("MIN_VALIDATOR_STAKE", previous.c_str(), 1);
}

TEST(RpcTokenMethods, UiAmountText) {
  EXPECT_EQ(ui_amount_string(ui_amount(1'500'000, 6), 6), "1.500000");
  EXPECT_EQ(ui_amount_string(ui_amount(1000, 2), 2), "10.00");
  EXPECT_EQ(ui_amount_string(ui_amount(42, 0), 0), "42");
  // The double's exact value, correctly rounded: 0.1 is a little above 1/10.
  EXPECT_EQ(ui_amount_string(0.1, 20), "0.10000000000000000555");
  EXPECT_EQ(ui_amount_string(ui_amount(u128{1} << 100, 0), 0), "1267650600228229401496703205376");
}

TEST(RpcTokenMethods, AccountsSupplyAndMints) {
  test::RpcWorld w;
  w.manager_slot = 31;
  auto ctx = w.context();
  EXPECT_EQ(account_reply(ctx, "getTokenAccountsByOwner", R"(["alice"])"),
            (json{{"context", {{"slot", 31}}}, {"value", json::array()}}));
  EXPECT_EQ(account_reply(ctx, "getTokenSupply", R"(["mint-a"])"),
            account_error(-32603, "QMX token program not initialized"));
  EXPECT_EQ(account_reply(ctx, "getTokenMintInfo", R"(["mint-a"])"),
            account_error(-32603, "QMX token program not initialized"));

  w.token_program = std::make_shared<contract::QmxProgram>();
  {
    auto state = w.token_program->try_write();
    contract::TokenAccount frozen{"acct-1", "mint-a", "alice", 1'500'000, std::nullopt, 0,
                                  contract::AccountState::Frozen, std::nullopt};
    contract::TokenAccount other{"acct-2", "mint-a", "Alice", 7, std::string("bob"), 0,
                                 contract::AccountState::Initialized, std::nullopt};
    (*state)->accounts.emplace(frozen.address, frozen);
    (*state)->accounts.emplace(other.address, other);
    contract::TokenMint a;
    a.address = "mint-a";
    a.supply = 1000;
    a.decimals = 2;
    a.is_initialized = true;
    a.symbol = "AAA";
    (*state)->mints.emplace("mint-a", a);
    contract::TokenMint b;
    b.address = "mint-b";
    b.supply = 42;
    (*state)->mints.emplace("mint-b", b);
  }
  EXPECT_EQ(account_reply(ctx, "getTokenAccountsByOwner", R"(["alice", {"mint":"x"}])"),
            json::parse(R"({"context":{"slot":31},"value":[{"account":{"balance":0,"data":{"parsed":{"info":{)"
                        R"("delegate":null,"mint":"mint-a","owner":"alice","state":"Frozen","tokenAmount":{)"
                        R"("amount":"1500000","decimals":6,"uiAmount":1.5,"uiAmountString":"1.500000"}},)"
                        R"("type":"account"},"program":"qmx-token","space":165},"executable":false,)"
                        R"("owner":"EzAQywMWAJPXzDc6oSu3CzW5YcCuTJS9iHG3t1fkx6ms","rentEpoch":0,"tessel":0},)"
                        R"("pubkey":"acct-1"}]})"));
  EXPECT_EQ(account_reply(ctx, "getTokenAccountsByOwner", R"(["ALICE"])")["value"], json::array());
  const json other = account_reply(ctx, "getTokenAccountsByOwner", R"(["Alice"])")["value"][0]["account"]["data"];
  EXPECT_EQ(other["parsed"]["info"]["delegate"], "bob");
  EXPECT_EQ(other["parsed"]["info"]["state"], "Initialized");

  EXPECT_EQ(test::rpc_http(ctx, R"({"jsonrpc":"2.0","id":1,"method":"getTokenSupply","params":["mint-a"]})").body,
            R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":0},"value":{"amount":"1000","decimals":2,)"
            R"("uiAmount":10.0,"uiAmountString":"10.00"}}})");
  EXPECT_EQ(account_reply(ctx, "getTokenSupply", R"(["mint-b"])")["value"]["uiAmountString"], "42");
  EXPECT_EQ(account_reply(ctx, "getTokenMintInfo", R"(["mint-a"])"),
            json::parse(R"({"address":"mint-a","decimals":2,"freezeAuthority":null,"isInitialized":true,)"
                        R"("mintAuthority":null,"name":null,"supply":"1000","symbol":"AAA","uri":null})"));
  EXPECT_EQ(account_reply(ctx, "getTokenSupply", R"(["MINT-A"])"), account_error(-32602, "Mint not found: MINT-A"));
  for (const char* bad : {"[]", "[1]", R"({"mint":"mint-a"})"}) {
    EXPECT_EQ(account_reply(ctx, "getTokenSupply", bad), account_error(-32602, "Expected [mint_address]"));
    EXPECT_EQ(account_reply(ctx, "getTokenMintInfo", bad), account_error(-32602, "Expected [mint_address]"));
    EXPECT_EQ(account_reply(ctx, "getTokenAccountsByOwner", bad), account_error(-32602, "Expected [owner] params"));
  }
}

TEST(RpcAccountListMethods, MultipleAccounts) {
  test::RpcWorld w;
  w.manager_slot = 8;
  EXPECT_EQ(account_reply(w.context(), "getMultipleAccounts", R"([["a"]])"), account_error(-32603, "ACCOUNTS_CF not found"));
  EXPECT_EQ(account_reply(w.context(), "getMultipleAccounts", "[[]]"), account_error(-32603, "ACCOUNTS_CF not found"));
  test::QueryStores stores;
  w.world.database = stores.database;
  auto& db = stores.database->db();
  auto put = [&](const std::string& key, const Bytes& value) {
    ASSERT_TRUE(db.put(db.cf(storage::ACCOUNTS_CF), storage::as_bytes(key), value));
  };
  put("a", *codec::compact_encode(account::AccountData{700, Bytes(3, 1)}));
  put("b", *codec::compact_encode(account::AccountData{0, std::nullopt}));
  put("short", Bytes(15, 1));
  const auto ctx = w.context();
  const json a = json::parse(R"({"balance":700,"data":["","base64"],"executable":false,)"
                             R"("owner":"11111111111111111111111111111111","rentEpoch":0,"tessel":700})");
  json b = a;
  b["balance"] = 0;
  b["tessel"] = 0;
  EXPECT_EQ(account_reply(ctx, "getMultipleAccounts", R"([["a", 5, "b", "short", "none", "a"], {"encoding":"base64"}])"),
            (json{{"context", {{"slot", 8}}}, {"value", json::array({a, b, nullptr, nullptr, a})}}));
  EXPECT_EQ(account_reply(ctx, "getMultipleAccounts", "[[]]")["value"], json::array());
  for (const char* bad : {"[]", R"(["a"])", R"({"keys":["a"]})"}) {
    EXPECT_EQ(account_reply(ctx, "getMultipleAccounts", bad),
              account_error(-32602, "Expected [[pubkey1, pubkey2, ...]] params"));
  }
}

std::string simulated_tx_text(u128 amount, std::uint64_t fee, std::uint64_t units) {
  transaction::Transaction tx;
  tx.from = "payer";
  tx.to = "payee";
  tx.amount = amount;
  tx.fee = fee;
  tx.compute_units = units;
  tx.signature = "not-a-real-signature";
  std::string text;
  transaction::write_transaction_json(tx, text);
  return text;
}

TEST(RpcSimulationMethods, SimulationTable) {
  struct Case {
    std::uint64_t held;
    std::uint64_t units;
    json err;
    const char* log;
    std::uint64_t consumed;
  };
  const json short_of = json::parse(R"({"InsufficientFundsForFee":{"message":"Need 6000 but have 5999"}})");
  const Case cases[] = {
      {6000, 200, nullptr, "Transaction simulation succeeded", 5000},
      {5999, 200'000, short_of, "Transaction simulation failed: insufficient funds", 200'000},
  };
  for (const auto& c : cases) {
    test::RpcWorld w;
    w.world.snapshot->current_slot = 64;
    w.world.stored_balances["payer"] = c.held;
    const json params = json::array({simulated_tx_text(1000, 5000, c.units), json{{"sigVerify", true}}});
    EXPECT_EQ(test::rpc_call(w.context(), "simulateTransaction", params)["result"],
              (json{{"context", {{"slot", 64}}},
                    {"value",
                     {{"accounts", nullptr}, {"err", c.err}, {"logs", json::array({c.log})},
                      {"returnData", nullptr}, {"unitsConsumed", c.consumed}}}}));
  }
  test::RpcWorld w;
  w.world.snapshot.reset();
  std::uint64_t asked_slot = 99;
  auto ctx = w.context();
  ctx->queries.account_balance = [&](std::string, std::uint64_t slot) -> runtime::Task<Result<u128>> {
    asked_slot = slot;
    co_return Err("no such account");
  };
  const json unknown = test::rpc_call(ctx, "simulateTransaction", json::array({simulated_tx_text(1, 0, 0)}));
  EXPECT_EQ(unknown["result"]["context"]["slot"], 0);
  EXPECT_EQ(asked_slot, 0u);
  EXPECT_EQ(unknown["result"]["value"]["err"]["InsufficientFundsForFee"]["message"], "Need 1 but have 0");

  for (const char* bad : {"[]", "[7]", R"({"tx":"x"})"}) {
    EXPECT_EQ(account_reply(ctx, "simulateTransaction", bad), account_error(-32602, "Expected [encoded_transaction] params"));
  }
  const std::string garbage = account_reply(ctx, "simulateTransaction", R"(["!!"])")["message"];
  EXPECT_TRUE(garbage.starts_with("Failed to parse transaction: ")) << garbage;
}

TEST(RpcSimulationMethods, FlatFee) {
  test::RpcWorld w;
  w.manager_slot = 12;
  for (const char* params : {(const char*)nullptr, R"(["AQID"])", R"({"x":1})"}) {
    EXPECT_EQ(account_reply(w.context(), "getFeeForMessage", params),
              (json{{"context", {{"slot", 12}}}, {"value", 5000}}));
  }
}

}  // namespace
}  // namespace velta::api
