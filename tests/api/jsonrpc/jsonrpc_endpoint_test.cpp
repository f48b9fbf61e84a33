#include "api/jsonrpc/jsonrpc_endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/jsonrpc/jsonrpc_dispatch.hpp"
#include "rpc_support.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

std::string slot_request(const json& id) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "getSlot"}}.dump();
}

std::string batch_of(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + slot_request(i);
  return out + "]";
}

TEST(JsonRpcEndpoint, BodyAndBatchShapes) {
  test::RpcWorld w;
  w.world.snapshot->current_slot = 9;
  const auto ctx = w.context();
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  const std::string slot9 = R"({"jsonrpc":"2.0","id":1,"result":9})";
  const Case cases[] = {
      {"empty batch", "[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid empty batch"}})"},
      {"101 members", batch_of(101),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch too large: max 100 requests"}})"},
      {"one request", slot_request(1), slot9},
      {"explicit null id answered", slot_request(nullptr), R"({"jsonrpc":"2.0","id":null,"result":9})"},
      {"inner array by position", R"([["2.0", 7, "getSlot"]])", R"([{"jsonrpc":"2.0","id":7,"result":9}])"},
      {"id of any kind", R"({"jsonrpc":"2.0","id":{"b":[1.5,"\"x"]},"method":"getSlot"})",
       R"({"jsonrpc":"2.0","id":{"b":[1.5,"\"x"]},"result":9})"},
      {"last duplicate wins", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"getSlot","foo":1})",
       R"({"jsonrpc":"2.0","id":2,"result":9})"},
      {"method given as a number", R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: invalid type: integer `5`, expected a string"}})"},
      {"missing method", R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: missing field `method`"}})"},
  };
  for (const auto& c : cases) {
    const http::Response r = test::rpc_http(ctx, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }

  // Not one JSON value: -32700 with a null id, HTTP 200.
  for (const std::string& body : std::vector<std::string>{"{", slot_request(1) + " x", ""}) {
    const http::Response r = test::rpc_http(ctx, body);
    EXPECT_EQ(r.status, 200);
    const json reply = json::parse(r.body);
    EXPECT_EQ(reply["error"]["code"], -32700) << body;
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("Parse error: ")) << r.body;
  }
  // A string is one request that does not decode.
  const json string_body = test::rpc_json(ctx, R"("getSlot")");
  EXPECT_EQ(string_body["error"]["code"], -32600);
  EXPECT_TRUE(string_body["error"]["message"].get<std::string>().starts_with("Invalid request: "));

  // 100 members are answered in order; a middle 42 keeps its place.
  const json hundred = test::rpc_json(ctx, batch_of(100));
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred[99]["id"], 99);
  const json middle = test::rpc_json(ctx, "[" + slot_request(1) + ",42," + slot_request(3) + "]");
  ASSERT_EQ(middle.size(), 3u);
  EXPECT_EQ(middle[0]["result"], 9);
  EXPECT_EQ(middle[1]["error"]["code"], -32600);
  EXPECT_TRUE(middle[1]["id"].is_null());
  EXPECT_EQ(middle[2]["id"], 3);
}

TEST(JsonRpcEndpoint, NotificationsRunWithoutReply) {
  test::RpcWorld w;
  const auto ctx = w.context();
  const json tx_params = json::array({"not a transaction"});
  const std::string notify_send = json{{"jsonrpc", "2.0"}, {"method", "sendTransaction"}, {"params", tx_params}}.dump();
  const std::string notify_slot = R"({"jsonrpc":"2.0","method":"getSlot"})";

  const json mixed = test::rpc_json(ctx, "[" + notify_slot + "," + slot_request(5) + "]");
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0]["id"], 5);

  for (const std::string& body : {"[" + notify_slot + "," + notify_send + "]", notify_slot}) {
    const http::Response r = test::rpc_http(ctx, body);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.content_type.empty());
  }
}

TEST(JsonRpcEndpoint, BearerToken) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer  tok ", "tok"}, {"Bearer tok", "tok"}, {"bearer tok", std::nullopt}, {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt}, {"Basic dG9rOg==", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_bearer_token(c.header), c.token) << c.header.value_or("(none)");
}

TEST(JsonRpcEndpoint, DeadlineAnswersWithTheRequestsIdAndTheBatchGoesOn) {
  test::RpcWorld w;
  w.world.snapshot->current_slot = 4;
  w.hold_blockhash = true;
  const auto ctx = w.context();
  test::PausedRpcClock clock;
  std::optional<http::Response> reply;
  const std::string body = R"([{"jsonrpc":"2.0","id":"held","method":"getRecentBlockhash"},)" + slot_request(2) + "]";
  auto handling = [](std::shared_ptr<const RpcContext> c, std::string b,
                     std::optional<http::Response>& out) -> runtime::Task<void> {
    out = co_await handle_jsonrpc_http(std::move(b), std::nullopt, std::move(c));
  };
  clock.start(handling(ctx, body, reply));
  clock.advance_when_waiting(RPC_REQUEST_TIMEOUT, [] { return true; });
  clock.run_until([&] { return reply.has_value(); });
  EXPECT_EQ(reply->body,
            R"([{"jsonrpc":"2.0","id":"held","error":{"code":-32603,"message":"JSON-RPC request timed out"}},)"
            R"({"jsonrpc":"2.0","id":2,"result":4}])");
}

TEST(JsonRpcEndpoint, StatusWalkStopsAtTheDeadline) {
  test::RpcWorld w;
  auto ctx = w.context();
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ctx->find_confirmed = [&calls, released](const std::string&) -> std::optional<transaction::Transaction> {
    if (++calls == 3) released.wait();
    return std::nullopt;
  };
  ctx->find_pending = nullptr;
  json signatures = json::array();
  for (int i = 0; i < 1000; ++i) signatures.push_back("sig-" + std::to_string(i));
  const std::string body =
      json{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "getSignatureStatuses"}, {"params", json::array({signatures})}}
          .dump();
  test::PausedRpcClock clock;
  std::optional<http::Response> reply;
  auto handling = [](std::shared_ptr<const RpcContext> c, std::string b,
                     std::optional<http::Response>& out) -> runtime::Task<void> {
    out = co_await handle_jsonrpc_http(std::move(b), std::nullopt, std::move(c));
  };
  clock.start(handling(ctx, body, reply));
  clock.advance_when_waiting(RPC_REQUEST_TIMEOUT, [&] { return calls.load() == 3; });
  clock.run_until([&] { return reply.has_value(); });
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"JSON-RPC request timed out"}})");
  release.set_value();
  // The walk's next entry never starts: one more job through the blocking pool finds it done.
  auto after = []() -> runtime::Task<int> { co_return co_await runtime::run_blocking([] { return 0; }); };
  (void)test::run(after());
  EXPECT_EQ(calls.load(), 3);
}

TEST(JsonRpcDispatcher, VersionNameAndIgnoredParams) {
  test::RpcWorld w;
  w.world.snapshot->current_slot = 11;
  const auto ctx = w.context();
  struct Case {
    std::string version;
    std::string method;
    std::string reply;
  };
  const Case cases[] = {
      {"2.0 ", "getSlot", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid jsonrpc version"}})"},
      {"1.0", "nothing", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid jsonrpc version"}})"},
      {"2.0", "getslot", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: getslot"}})"},
      {"2.0", "", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: "}})"},
      {"2.0", "delegateStake", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: delegateStake"}})"},
  };
  for (const auto& c : cases) {
    const std::string body = json{{"jsonrpc", c.version}, {"id", 1}, {"method", c.method}}.dump();
    EXPECT_EQ(test::rpc_http(ctx, body).body, c.reply) << c.method;
  }
  for (const std::string& params : std::vector<std::string>{"", R"(,"params":null)", R"(,"params":[])", R"(,"params":{"a":1})", R"(,"params":"x")"}) {
    EXPECT_EQ(test::rpc_http(ctx, R"({"jsonrpc":"2.0","id":1,"method":"getSlot")" + params + "}").body,
              R"({"jsonrpc":"2.0","id":1,"result":11})")
        << params;
  }
  EXPECT_EQ(jsonrpc_method_names().size(), 46u);
}

}  // namespace
}  // namespace velta::api
