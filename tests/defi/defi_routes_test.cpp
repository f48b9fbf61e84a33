#include "defi/defi_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/server.hpp"
#include "network/http_client.hpp"
#include "network/node_routes.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace velta::defi {
namespace {

using nlohmann::json;

// The node route tree with the DeFi handlers and API-key authentication on.
struct DefiServer {
  DefiServer() {
    runtime::RuntimeOptions o;
    o.thread_name = "test-defi";
    o.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(o));
    tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 16);
    security::SecurityConfig c = security::default_security_config();
    c.api_auth.enabled = true;
    c.api_auth.keys = {{"submit-key", "submitter", {security::ApiPermission::SubmitTransaction}, true},
                       {"admin-key", "admin", {security::ApiPermission::Admin}, true}};
    network::NodeRouteInputs tree;
    tree.security = security::make_api_security(c);
    add_defi_route_handlers(tree.handlers, protocol);
    auto routes = std::make_shared<const http::RouteSet>(network::build_http_routes(std::move(tree), *tasks));
    auto listener = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);
    port = *network::local_port(listener->get());
    tasks->try_spawn(http::serve_listener(listener->release(), routes, http::full_server_options("http-defi")));
  }
  ~DefiServer() {
    tasks.reset();
    rt->shutdown();
  }

  network::testing::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                                   const std::string& headers = "x-api-key: admin-key\r\nContent-Type: application/json\r\n") {
    network::testing::HttpClient client(port);
    auto reply = client.request(method, path, method == "POST" ? headers : "", body);
    EXPECT_TRUE(reply);
    return reply.value_or(network::testing::HttpReply{});
  }

  DefiHandle protocol = std::make_shared<DefiProtocol>();
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskGroup> tasks;
  std::uint16_t port = 0;
};

TEST(DefiRoutes, PoolLifeCycleOverHttp) {
  DefiServer s;
  const std::string create = R"({"pool_id":"p1","token_a":"A","token_b":"B","fee_rate":30})";
  EXPECT_EQ(s.call("POST", "/defi/pools", create, "Content-Type: application/json\r\n").status, 401);
  EXPECT_EQ(s.call("POST", "/defi/pools", create, "x-api-key: submit-key\r\n").status, 403);
  EXPECT_EQ((*s.protocol->pools->try_read())->size(), 0u);
  auto created = s.call("POST", "/defi/pools", create);
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"pool_id":"p1","status":"ok"})");
  EXPECT_EQ(s.call("POST", "/defi/pools", create).body, R"({"error":"Pool already exists"})");
  auto added = s.call("POST", "/defi/liquidity/add",
                      R"({"pool_id":"p1","provider":"lp","amount_a":1000000,"amount_b":2000000})");
  EXPECT_EQ(added.body, R"({"reserve_a":1000000,"reserve_b":2000000,"shares_minted":1414213,"status":"ok"})");
  auto quote = s.call("GET", "/defi/swap/quote?pool_id=p1&input_amount=%2B10000");
  EXPECT_EQ(quote.body, R"({"fee_rate_bps":30,"input_amount":10000,"output_amount":19743,"price":2.0})");
  EXPECT_EQ(s.call("GET", "/defi/swap/quote?pool_id=p1&input_is_token_a=TRUE").status, 400);
  EXPECT_EQ(s.call("GET", "/defi/swap/quote").body, R"({"error":"pool_id required"})");
  EXPECT_EQ(s.call("GET", "/defi/swap/quote?pool_id=p1&input_amount=-5").body,
            R"({"error":"Input amount must be greater than 0"})");
  auto swapped = s.call("POST", "/defi/swap",
                        R"({"pool_id":"p1","trader":"t","input_is_token_a":true,"input_amount":10000,"min_output":0})");
  ASSERT_EQ(swapped.status, 200);
  EXPECT_EQ(json::parse(swapped.body)["result"]["output_amount"], 19743);
  auto pool = json::parse(s.call("GET", "/defi/pools/p1").body)["pool"];
  EXPECT_EQ(pool["reserve_a"], 1010000);
  EXPECT_EQ(pool["reserve_b"], 1980257);
  EXPECT_EQ(s.call("GET", "/defi/pools/none").status, 404);
  EXPECT_EQ(json::parse(s.call("GET", "/defi/stats").body)["total_pools"], 1);
}

TEST(DefiRoutes, BodyDecodingTable) {
  DefiServer s;
  ASSERT_EQ(s.call("POST", "/defi/markets",
                   R"({"market_id":"m","asset":"X","base_rate":200,"slope1":400,"slope2":6000,)"
                   R"("optimal_utilization":8000,"collateral_factor":7500,"liquidation_threshold":8000})")
                .status,
            201);
  struct Case {
    std::string body;
    std::string headers;
    int status;
    std::string part;  // in the reply body
  };
  const std::string j = "x-api-key: admin-key\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {R"({"market_id":"m","user":"u"})", j, 400, "missing field `amount`"},
      {R"({"market_id":"m","user":"u","user":"v","amount":1})", j, 400, "duplicate field `user`"},
      {R"(["m","u"])", j, 400, "struct DepositRequest with 3 elements"},
      {R"(["m","u",5])", j, 200, "\"total_deposits\":5"},
      {R"({"market_id":"m","user":"u","amount":340282366920938463463374607431768211455})", j, 400,
       R"({"error":"Amount out of range"})"},
      {R"({"market_id":"m","user":"u","amount":340282366920938463463374607431768211456})", j, 400,
       "deserialize error"},
      {R"({"market_id":"m","user":"u","amount":-5})", j, 400, "deserialize"},
      {R"({"market_id":"m","user":"u","amount":"5"})", j, 400, "deserialize"},
      {R"({"market_id":"m","user":"u","amount":05})", j, 400, "deserialize"},
      {R"({"market_id":"m","user":"u","amount":1.5})", j, 400, "deserialize"},
      {R"({"market_id":"m","user":"u","amount":1e3})", j, 400, "deserialize"},
      {R"({"market_id":"m","user":"u","amount":1,"extra":[1]})", "x-api-key: admin-key\r\nContent-Type: text/plain\r\n",
       415, ""},
      {R"({"market_id":"m","user":"u","amount":18446744073709551611,"extra":[1]})", "x-api-key: admin-key\r\n", 200,
       "\"total_deposits\":18446744073709551616"},
      {R"({"market_id":"none","user":"u","amount":1})", j, 404, "Market not found"},
      {R"({"market_id":"m","user":"u","amount":0})", j, 400, "Deposit amount must be greater than 0"},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", "/defi/lending/deposit", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.part), std::string::npos) << c.body << " -> " << r.body;
  }
}

TEST(DefiRoutes, MethodsPathsGuardsAndBounds) {
  DefiServer s;
  EXPECT_EQ(s.call("GET", "/defi/swap").status, 405);
  EXPECT_EQ(s.call("POST", "/defi/swap/quote", "{}").status, 405);
  EXPECT_EQ(s.call("GET", "/defi/farms/stake").status, 405);
  EXPECT_EQ(s.call("POST", "/defi/farms/stake/x", "{}").status, 404);
  const char* writes[] = {"/defi/pools", "/defi/markets", "/defi/farms", "/defi/swap", "/defi/liquidity/add",
                          "/defi/liquidity/remove", "/defi/lending/deposit", "/defi/lending/borrow",
                          "/defi/lending/repay", "/defi/lending/withdraw", "/defi/farms/stake",
                          "/defi/farms/unstake", "/defi/farms/claim"};
  for (const char* path : writes) {
    EXPECT_EQ(s.call("POST", path, "{}", "Content-Type: application/json\r\n").status, 401) << path;
  }
  {
    auto farms = s.protocol->farms->try_write();
    for (std::size_t i = 0; i < kMaxRecordsPerKind; ++i) (**farms)["f" + std::to_string(i)] = YieldFarm{};
  }
  auto refused = s.call("POST", "/defi/farms",
                        R"({"farm_id":"x","staking_token":"S","reward_token":"R","reward_rate":1,"farm_duration":5})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"DeFi record limit reached"})");
  EXPECT_EQ(json::parse(s.call("GET", "/defi/tvl").body)["farm_count"], kMaxRecordsPerKind);
  EXPECT_EQ(s.call("GET", "/defi/markets").body, R"({"markets":[]})");
}

}  // namespace
}  // namespace velta::defi
