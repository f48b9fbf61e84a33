#include "api/jsonrpc/jsonrpc_methods.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "account/account_data.hpp"
#include "rpc_support.hpp"
#include "storage/keys.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/base64.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

TEST(RpcSlotMethods, CurrentSlotTakesTheLargerSource) {
  struct Case {
    std::optional<std::uint64_t> snapshot;
    std::optional<std::uint64_t> manager;
    std::uint64_t slot;
  };
  const Case cases[] = {{10, 20, 20}, {30, 20, 30}, {std::nullopt, std::nullopt, 0}, {std::nullopt, 7, 7}};
  for (const auto& c : cases) {
    test::RpcWorld w;
    if (c.snapshot) {
      w.world.snapshot->current_slot = *c.snapshot;
    } else {
      w.world.snapshot.reset();
    }
    w.manager_slot = c.manager;
    EXPECT_EQ(test::rpc_call(w.context(), "getSlot")["result"], c.slot);
  }
}

TEST(RpcSlotMethods, BlockHeightUnderTheLockOrCached) {
  test::RpcWorld w;
  {
    auto chain = w.world.chain->try_write();
    (*chain)->index_block_hash("h", 12);
  }
  EXPECT_EQ(test::rpc_call(w.context(), "getBlockHeight")["result"], 12);
  EXPECT_EQ(cached_block_height(), 12u);

  // A writer holds the lock past 200 ms: the snapshot's height, else the last computed one.
  auto writer = w.world.chain->try_write();
  for (const bool with_snapshot : {true, false}) {
    if (with_snapshot) {
      w.world.snapshot->height = 40;
    } else {
      w.world.snapshot.reset();
    }
    const auto ctx = w.context();
    test::PausedRpcClock clock;
    std::optional<RpcResult> result;
    auto asking = [](std::shared_ptr<const RpcContext> c, std::optional<RpcResult>& out) -> runtime::Task<void> {
      out = co_await rpc_get_block_height(nullptr, *c);
    };
    clock.start(asking(ctx, result));
    clock.advance_when_waiting(std::chrono::milliseconds(200), [] { return true; });
    clock.run_until([&] { return result.has_value(); });
    EXPECT_EQ(**result, with_snapshot ? 40 : 12);
  }
}

TEST(RpcSlotMethods, RecentBlockhashWindow) {
  test::RpcWorld w;
  const auto ctx = w.context();
  EXPECT_EQ(test::rpc_call(ctx, "getRecentBlockhash")["result"],
            json::parse(R"({"context":{"slot":1200},"value":{"blockhash":"anchor-hash",)"
                        R"("feeCalculator":{"tesselPerSignature":5000},"lastValidSlot":3048}})"));
  EXPECT_EQ(test::rpc_call(ctx, "getLatestBlockhash", json::array())["result"]["value"],
            json::parse(R"({"blockhash":"anchor-hash","lastValidBlockHeight":3048,"lastValidSlot":3048})"));
  w.anchor->anchor->slot = std::numeric_limits<std::uint64_t>::max() - 2000;
  EXPECT_EQ(test::rpc_call(ctx, "getLatestBlockhash")["result"]["value"]["lastValidSlot"],
            std::numeric_limits<std::uint64_t>::max());
  w.anchor = AnchorSearch{};
  EXPECT_EQ(test::rpc_call(ctx, "getRecentBlockhash")["error"],
            json::parse(R"({"code":-32603,"message":"No canonical recent blockhash available; retry shortly"})"));
}

TEST(RpcSlotMethods, IsBlockhashValid) {
  test::RpcWorld w;
  w.world.snapshot->current_slot = 5000;
  const std::string hash = test::hash_of(1);
  auto stored = [&](std::uint64_t slot) { w.blocks_by_hash[hash] = test::body_block(1, slot, hash); };
  const auto ctx = w.context();
  struct Case {
    std::uint64_t block_slot;
    json params;
    json reply;
  };
  const json upper = [&] {
    std::string h = hash;
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return json::array({h});
  }();
  const json invalid = json::parse(R"({"code":-32602,"message":"Expected [blockhash] params"})");
  const Case cases[] = {
      {5000 - 2048, json::array({hash, json{{"commitment", "finalized"}}}), true},
      {5000 - 2049, json::array({hash}), false},
      {5001, json::array({hash}), false},
      {5000, json::array({"0x0x" + hash}), true},
      {5000, upper, false},
      {5000, json::array(), invalid},
      {5000, json::array({42}), invalid},
      {5000, json{{"blockhash", hash}}, invalid},
  };
  for (const auto& c : cases) {
    stored(c.block_slot);
    const json reply = test::rpc_call(ctx, "isBlockhashValid", c.params);
    if (c.reply.is_object()) {
      EXPECT_EQ(reply["error"], c.reply) << c.params;
    } else {
      EXPECT_EQ(reply["result"], (json{{"context", {{"slot", 5000}}}, {"value", c.reply}})) << c.params;
    }
  }
}

TEST(RpcAccountMethods, StoredRecords) {
  test::RpcWorld w;
  test::QueryStores stores;
  w.world.database = stores.database;
  w.world.snapshot->current_slot = 3;
  auto& db = stores.database->db();
  auto accounts = db.cf(storage::ACCOUNTS_CF);
  auto put = [&](const std::string& key, const Bytes& value) {
    ASSERT_TRUE(db.put(accounts, storage::as_bytes(key), value));
  };
  put("rich", *codec::compact_encode(account::AccountData{1000, std::nullopt}));
  put("poor", *codec::compact_encode(account::AccountData{383, std::nullopt}));
  put("data", *codec::compact_encode(account::AccountData{5, Bytes(10, 7)}));
  put("huge", *codec::compact_encode(account::AccountData{(u128{1} << 64) + 1, std::nullopt}));
  put("short", Bytes(15, 1));
  Bytes tag2(17, 0);
  tag2[16] = 2;
  put("tag2", tag2);
  const auto ctx = w.context();

  struct Case {
    std::string key;
    std::string balance;  // getBalance's value
    std::string info;     // getAccountInfo's value, or the start of its error message
  };
  const Case cases[] = {
      {"rich", "1000",
       R"({"anchorDeposit":384,"balance":1000,"data":["","base64"],"executable":false,"isAnchor":true,)"
       R"("owner":"11111111111111111111111111111111","space":0,"tessel":1000})"},
      {"poor", "383",
       R"({"anchorDeposit":384,"balance":383,"data":["","base64"],"executable":false,"isAnchor":false,)"
       R"("owner":"11111111111111111111111111111111","space":0,"tessel":383})"},
      {"data", "5",
       R"({"anchorDeposit":414,"balance":5,"data":["","base64"],"executable":false,"isAnchor":false,)"
       R"("owner":"11111111111111111111111111111111","space":10,"tessel":5})"},
      {"huge", "18446744073709551617",
       R"({"anchorDeposit":384,"balance":18446744073709551617,"data":["","base64"],"executable":false,"isAnchor":true,)"
       R"("owner":"11111111111111111111111111111111","space":0,"tessel":18446744073709551617})"},
      {"RICH", "0", "null"},
      {"short", "0", "Deserialize error: "},
      {"tag2", "0", "Deserialize error: "},
  };
  for (const auto& c : cases) {
    const json params = json::array({c.key, json{{"encoding", "base64"}}});
    EXPECT_EQ(test::rpc_http(ctx, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "getBalance"}, {"params", params}}.dump()).body,
              R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":3},"value":)" + c.balance + "}}")
        << c.key;
    const std::string info =
        test::rpc_http(ctx, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "getAccountInfo"}, {"params", params}}.dump()).body;
    if (c.info.starts_with("Deserialize")) {
      const json reply = json::parse(info);
      EXPECT_EQ(reply["error"]["code"], -32603) << c.key;
      EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with(c.info)) << info;
    } else {
      EXPECT_EQ(info, R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":3},"value":)" + c.info + "}}") << c.key;
    }
  }
  for (const json& params : {json(), json::array(), json::array({42}), json{{"pubkey", "rich"}}}) {
    for (const char* method : {"getBalance", "getAccountInfo"}) {
      EXPECT_EQ(test::rpc_call(ctx, method, params.is_null() ? json() : params)["error"],
                json::parse(R"({"code":-32602,"message":"Expected [pubkey] params"})"))
          << method << params;
    }
  }
}

transaction::Transaction rpc_sample_tx(std::string signature) {
  transaction::Transaction tx;
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = 5;
  tx.fee = 7;
  tx.last_valid_slot = 150;
  tx.signature = std::move(signature);
  tx.tx_hash = "hash-of-" + tx.signature;
  return tx;
}

TEST(RpcSendTransaction, EncodingsAndRefusals) {
  test::RpcWorld w;
  const auto ctx = w.context();
  const transaction::Transaction tx = rpc_sample_tx("sig-A");
  std::string text;
  transaction::write_transaction_json(tx, text);
  const Bytes compact = *codec::compact_encode(tx);
  std::string unpadded = util::base64_encode(compact);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(unpadded.size() % 4, 0u);

  for (const std::string& encoded : {"  " + text + "\n", util::base58_encode(compact), util::base64_encode(compact)}) {
    EXPECT_EQ(test::rpc_call(ctx, "sendTransaction", json::array({encoded, json{{"skipPreflight", true}}}))["result"],
              "sig-A");
  }
  ASSERT_EQ(w.submitted.size(), 3u);
  EXPECT_EQ(w.submitted[1], tx);

  const json unpadded_reply = test::rpc_call(ctx, "sendTransaction", json::array({unpadded}));
  EXPECT_EQ(unpadded_reply["error"]["code"], -32602);
  const std::string garbage =
      test::rpc_call(ctx, "sendTransaction", json::array({"not a transaction!"}))["error"]["message"];
  EXPECT_TRUE(garbage.starts_with("Failed to parse transaction: Failed to parse transaction as JSON, base58, or base64 ("))
      << garbage;
  EXPECT_NE(garbage.find("base58"), std::string::npos);
  EXPECT_NE(garbage.find("; base64"), std::string::npos) << garbage;
  EXPECT_EQ(w.submitted.size(), 3u);

  for (const json& params : {json(), json::array(), json::array({42}), json::array({json::object()})}) {
    EXPECT_EQ(test::rpc_call(ctx, "sendTransaction", params)["error"],
              json::parse(R"({"code":-32602,"message":"Expected [tx_data] params"})"));
  }
  w.admission = {400, R"({"code":"INVALID_SIGNATURE","message":"Invalid signature","status":"error"})"};
  EXPECT_EQ(test::rpc_call(ctx, "sendTransaction", json::array({text}))["error"],
            json::parse(R"({"code":-32602,"message":"Transaction rejected: Invalid signature"})"));
}

TEST(RpcTransactionLookup, ConfirmedPendingAndMissing) {
  test::RpcWorld w;
  w.world.snapshot->current_slot = 77;
  transaction::Transaction old = rpc_sample_tx("s1");
  old.last_valid_slot = 99;
  w.confirmed["s1"] = old;
  w.confirmed["hash-of-s2"] = rpc_sample_tx("s2");
  w.pending["s3"] = rpc_sample_tx("s3");
  const auto ctx = w.context();

  EXPECT_EQ(test::rpc_call(ctx, "getTransaction", json::array({"hash-of-s2", json{{"encoding", "json"}}}))["result"],
            json::parse(R"({"meta":{"err":null,"fee":7,"status":{"Ok":null}},"slot":50,)"
                        R"("transaction":{"message":{"accountKeys":["alice","bob"],)"
                        R"("recentBlockhash":"11111111111111111111111111111111"},"signatures":["s2"]}})"));
  const json missing = test::rpc_call(ctx, "getTransaction", json::array({"nope"}));
  EXPECT_TRUE(missing.contains("result") && missing["result"].is_null());
  EXPECT_EQ(test::rpc_call(ctx, "getTransaction", json::array({7}))["error"]["message"], "Expected [signature] params");

  EXPECT_EQ(test::rpc_call(ctx, "getSignatureStatuses", json::array({json::array({"s1", 7, "s3", "nope"})}))["result"],
            json::parse(R"({"context":{"slot":77},"value":[)"
                        R"({"confirmationStatus":"finalized","confirmations":null,"err":null,"slot":0},null,)"
                        R"({"confirmationStatus":"processed","confirmations":1,"err":null,"slot":50},null]})"));
  EXPECT_EQ(test::rpc_call(ctx, "getSignatureStatuses", json::array({json::array()}))["result"]["value"], json::array());
  EXPECT_EQ(test::rpc_call(ctx, "getSignatureStatuses", json::array({"s1"}))["error"]["message"],
            "Expected [[signatures]] params");
}

}  // namespace
}  // namespace velta::api
