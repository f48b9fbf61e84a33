#include "api/api_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/node_info_routes.hpp"
#include "http/server.hpp"
#include "network/http_client.hpp"
#include "network/node_routes.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support.hpp"
#include "transaction/transaction_json.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

// The node route tree with the API core's handlers, served on 127.0.0.1 and an ephemeral port.
struct ApiTreeServer {
  explicit ApiTreeServer(ApiRouteInputs inputs) {
    runtime::RuntimeOptions o;
    o.thread_name = "test-api";
    o.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(o));
    tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 16);
    security::SecurityConfig c = security::default_security_config();
    c.api_auth.enabled = true;
    c.api_auth.keys = {{"submit-key", "submitter", {security::ApiPermission::SubmitTransaction}, true},
                       {"admin-key", "admin", {security::ApiPermission::Admin}, true}};
    network::NodeRouteInputs tree;
    tree.security = security::make_api_security(c);
    add_api_route_handlers(tree.handlers, std::move(inputs));
    tree.extra_guards = api_route_guards();
    auto routes = std::make_shared<const http::RouteSet>(network::build_http_routes(std::move(tree), *tasks));
    auto listener = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);
    port = *network::local_port(listener->get());
    tasks->try_spawn(http::serve_listener(listener->release(), routes, http::full_server_options("http-api")));
  }
  ~ApiTreeServer() {
    tasks.reset();
    rt->shutdown();
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskGroup> tasks;
  std::uint16_t port = 0;
};

TEST(ApiRoutes, MountedInTheNodeTree) {
  test::ApiWorld w;
  {
    auto g = *w.chain->try_write();
    g->chain = {test::body_block(3, 30)};
    g->current_slot = 31;
  }
  ApiRouteInputs inputs;
  inputs.sources = w.status_sources();
  inputs.submit = [](transaction::Transaction tx) -> runtime::Task<tx_fabric::SubmitReply> {
    co_return tx_fabric::SubmitReply{202, json{{"from", tx.from}, {"status", "success"}}.dump()};
  };
  ApiTreeServer server(std::move(inputs));

  network::testing::HttpClient version(server.port);
  auto v = version.request("GET", "/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->body, version_document());

  network::testing::HttpClient slot(server.port);
  auto s = slot.request("POST", "/slot/extra");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(json::parse(s->body)["slot"], 31);

  network::testing::HttpClient health(server.port);
  auto h = health.request("GET", "/api/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(json::parse(h->body)["last_block_slot"], 30);

  transaction::Transaction tx;
  tx.from = "alice";
  network::testing::HttpClient submit(server.port);
  auto r = submit.request("POST", "/transactions/submit",
                          "x-api-key: submit-key\r\nContent-Type: application/json\r\n",
                          (*transaction::transaction_to_value(tx)).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, R"({"from":"alice","status":"success"})");

  // The batch route is mounted behind the same key check.
  network::testing::HttpClient keyless(server.port);
  auto refused = keyless.request("POST", "/transactions/batch", "Content-Type: application/json\r\n", "[]");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  network::testing::HttpClient batch(server.port);
  auto empty = batch.request("POST", "/transactions/batch", "x-api-key: submit-key\r\nContent-Type: application/json\r\n", "[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(empty->body, R"({"message":"Empty batch","status":"error"})");
  network::testing::HttpClient not_a_list(server.port);
  auto bad = not_a_list.request("POST", "/transactions/batch", "x-api-key: submit-key\r\nContent-Type: application/json\r\n", "{}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// The API routes over `w` holding one block (height 3) at `slot`.
ApiRouteInputs world_with_one_block(test::ApiWorld& w, std::uint64_t slot) {
  {
    auto g = *w.chain->try_write();
    g->chain = {test::body_block(3, slot)};
  }
  // The snapshot's summary of the same block.
  ApiBlockSummary summary;
  summary.index = 3;
  summary.slot = slot;
  summary.hash = test::hash_of(slot);
  summary.materialized = true;
  w.snapshot->recent_blocks = {summary};
  ApiRouteInputs inputs;
  inputs.sources = w.status_sources();
  inputs.queries = w.query_sources();
  inputs.latest_block = [] { return Result<std::optional<blockchain::Block>>(std::optional(test::body_block(3, 7))); };
  inputs.reports.status = w.status_sources();
  inputs.reports.status.peer_manager = [peers = w.peers] { return peers; };
  inputs.reports.sync_check = []() -> runtime::Task<std::string> { co_return std::string(R"({"is_synced":true})"); };
  return inputs;
}

TEST(ApiRoutes, QueryRoutesMountedWithTheirPathRules) {
  test::ApiWorld w;
  ApiTreeServer server(world_with_one_block(w, 7));
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/block/+7", 200},        {"/block/-7", 404},           {"/block/abc", 404},
      {"/recent_blocks/extra", 200}, {"/blockchain/recent_blockhash/extra", 404}, {"/blockchain/block_height/x", 404},
      {"/blockchain/slot", 200}, {"/balance/alice", 200},      {"/account/alice", 200},
      {"/transaction/unknown-sig", 404}, {"/api/chain_info", 200}, {"/api/blocks_by_slot?start=7&end=8", 200},
  };
  for (const auto& c : cases) {
    network::testing::HttpClient client(server.port);
    auto reply = client.request("GET", c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
  }
  network::testing::HttpClient block(server.port);
  EXPECT_EQ(json::parse(block.request("GET", "/block/+7")->body)["blockhash"], test::hash_of(7));
}

// A request for one line of the route list: the method and the path it names, with a sample
// value in each parameter segment and the query it shows.
std::pair<std::string, std::string> listed_request(const std::string& line) {
  std::string method = line.substr(0, line.find(' '));
  std::string path = line.substr(line.find('/'));
  path = path.substr(0, path.find("  "));
  for (std::size_t at = path.find(':'); at != std::string::npos; at = path.find(':')) {
    const std::size_t end = path.find('/', at);
    const bool slot = path.compare(at, 5, ":slot") == 0;
    path.replace(at, end == std::string::npos ? std::string::npos : end - at, slot ? "7" : "alice");
  }
  if (const std::size_t star = path.find('*'); star != std::string::npos) path.replace(star, 1, "stats");
  for (std::size_t at = path.find("{n}"); at != std::string::npos; at = path.find("{n}")) path.replace(at, 3, "7");
  if (const std::size_t at = path.find("{pubkey}"); at != std::string::npos) path.replace(at, 8, "alice");
  return {method == "WS" ? "GET" : method, path};
}

TEST(ApiRoutes, EveryListedRouteIsServed) {
  test::ApiWorld w;
  ApiTreeServer server(world_with_one_block(w, 7));
  network::testing::HttpClient routes(server.port);
  auto listed = routes.request("GET", "/routes");
  ASSERT_TRUE(listed);
  const auto lines = json::parse(listed->body).get<std::vector<std::string>>();
  for (const char* line : {"GET  /health", "GET  /status", "GET  /recent_blockhash", "GET  /api/chain_info"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  for (const std::string& line : lines) {
    const auto [method, path] = listed_request(line);
    network::testing::HttpClient client(server.port);
    auto reply = method == "POST" ? client.request(method, path, "Content-Type: application/json\r\n", "{}")
                                  : client.request(method, path);
    ASSERT_TRUE(reply) << line;
    EXPECT_NE(reply->status, 404) << line << " -> " << method << " " << path;
    EXPECT_NE(reply->status, 405) << line << " -> " << method << " " << path;
  }
}

TEST(ApiRoutes, HealthAndStatusAnswerOnTheirPaths) {
  test::ApiWorld w;
  ApiTreeServer server(world_with_one_block(w, 30));
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* key;  // a key the reply carries
  } cases[] = {
      {"GET", "/health", 200, "last_block_slot"},
      {"GET", "/api/health", 200, "last_block_slot"},
      {"GET", "/status", 200, "blockchain"},
      {"GET", "/blockchain/status", 200, "blockchain"},
      {"GET", "/api/status", 200, "api_version"},
      {"POST", "/status", 405, nullptr},
      {"POST", "/api/status", 405, nullptr},
      {"GET", "/api/status/x", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    network::testing::HttpClient client(server.port);
    auto reply = client.request(c.method, c.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.key) {
      EXPECT_TRUE(json::parse(reply->body).contains(c.key)) << reply->body;
    }
  }
}

TEST(ApiRoutes, PeerAndNetworkReportsOnTheirPaths) {
  test::ApiWorld w;
  ApiTreeServer server(world_with_one_block(w, 30));
  const std::string admin = "x-api-key: admin-key\r\n";
  const struct {
    const char* method;
    const char* path;
    std::string headers;
    int status;
  } cases[] = {
      {"GET", "/peers/add?peer=10.0.0.5:8001", "", 401},
      {"GET", "/peers/add?peer=10.0.0.5:8001", "x-api-key: submit-key\r\n", 403},
      {"GET", "/peers/add?peer=10.0.0.5%3A8001", admin, 200},
      {"GET", "/peers/add", admin, 400},
      {"GET", "/peers/add?peer=10.0.0.5:1&peer=10.0.0.5:2", admin, 400},
      {"POST", "/peers/add?peer=10.0.0.5:8001", admin, 405},
      {"GET", "/peer/add?peer=10.0.0.5:8001", admin, 404},
      {"GET", "/api/sync_status", "", 200},
      {"POST", "/api/sync_status", "", 405},
      {"GET", "/list-accounts/extra/segments", "", 200},
      {"GET", "/performance/stats/extra", "", 200},
      {"POST", "/performance/stats", "", 405},
      {"GET", "/network/stats/x/y", "", 200},
      {"GET", "/network/performance/x", "", 404},
      {"GET", "/network/diagnostics", "", 200},
      {"GET", "/ledger/health", "", 200},
      {"GET", "/api/peer_status", "", 200},
      {"GET", "/network/peers", "", 200},
      {"GET", "/peers", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    network::testing::HttpClient client(server.port);
    auto reply = client.request(c.method, c.path, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
  // The one added peer, under its decoded text.
  network::testing::HttpClient peers(server.port);
  const json listed = json::parse(peers.request("GET", "/network/peers")->body);
  EXPECT_EQ(listed["total_peers"], 1);
  EXPECT_EQ(listed["peers"][0]["id"], "10.0.0.5:8001");
}

TEST(ApiRoutes, ApiStatusDocumentIsFixedButForItsTime) {
  const json doc = json::parse(api_status_document(1'700'000'000));
  EXPECT_EQ(doc["api_version"], "2.0.0");
  EXPECT_EQ(doc["health_check_url"], "/health");
  EXPECT_EQ(doc["documentation_url"], "/api/routes");
  EXPECT_EQ(doc["timestamp"], 1'700'000'000);
  EXPECT_EQ(doc["rate_limits"], json({{"burst_limit", 100}, {"requests_per_minute", 1000}}));
  EXPECT_EQ(doc["capabilities"].size(), 9u);
  EXPECT_EQ(doc["features"].size(), 8u);
  EXPECT_EQ(doc["features"].front(), "Proof of Authority");
  EXPECT_EQ(doc.size(), 11u);
  // The keys are emitted in ascending order.
  EXPECT_EQ(api_status_document(1), json::parse(api_status_document(1)).dump());
}

}  // namespace
}  // namespace velta::api
