#include "api/api_routes.hpp"

#include <gtest/gtest.h>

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
    c.api_auth.keys = {{"submit-key", "submitter", {security::ApiPermission::SubmitTransaction}, true}};
    network::NodeRouteInputs tree;
    tree.security = security::make_api_security(c);
    add_api_route_handlers(tree.handlers, std::move(inputs));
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
}

TEST(ApiRoutes, QueryRoutesMountedWithTheirPathRules) {
  test::ApiWorld w;
  {
    auto g = *w.chain->try_write();
    g->chain = {test::body_block(3, 7)};
  }
  ApiRouteInputs inputs;
  inputs.sources = w.status_sources();
  inputs.queries = w.query_sources();
  ApiTreeServer server(std::move(inputs));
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

}  // namespace
}  // namespace velta::api
