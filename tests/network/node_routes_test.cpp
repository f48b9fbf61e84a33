#include "network/node_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "http/server.hpp"
#include "network/http_client.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace velta::network {
namespace {

using testing::HttpClient;

// Answers with the key of the route and its path parameters.
http::Handler echo_route(std::string key) {
  return [key](const http::Request&, const http::PathParams& params) -> runtime::Task<http::Response> {
    co_return http::Response::json(nlohmann::json{{"route", key}, {"params", params}}.dump());
  };
}

security::SecurityConfig keys_config(bool enabled) {
  security::SecurityConfig c = security::default_security_config();
  c.api_auth.enabled = enabled;
  c.api_auth.keys = {{"reader-key", "reader", {security::ApiPermission::Read}, true},
                     {"admin-key", "admin", {security::ApiPermission::Admin}, true},
                     {"old-key", "old", {security::ApiPermission::Admin}, false}};
  return c;
}

// The node route tree with test handlers, served on 127.0.0.1 and an ephemeral port.
struct NodeTreeServer {
  explicit NodeTreeServer(bool auth = true) {
    runtime::RuntimeOptions o;
    o.thread_name = "test-routes";
    o.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(o));
    tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 16);
    NodeRouteInputs inputs;
    inputs.security = security::make_api_security(keys_config(auth));
    for (const char* key : {"POST /transactions/submit", "POST /transactions/batch", "POST /rpc", "POST /eth", "GET /blocks/latest",
                            "GET /blocks/{slot}", "GET /status", "GET /block/{slot}", "ANY /slot"}) {
      inputs.handlers[key] = echo_route(key);
    }
    auto routes = std::make_shared<const http::RouteSet>(build_http_routes(std::move(inputs), *tasks));
    auto listener = bind_host_port("127.0.0.1", 0, SocketKind::tcp_listener);
    port = *local_port(listener->get());
    tasks->try_spawn(http::serve_listener(listener->release(), routes, http::full_server_options("http-api")));
  }
  ~NodeTreeServer() {
    tasks.reset();
    rt->shutdown();
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskGroup> tasks;
  std::uint16_t port = 0;
};

nlohmann::json body_of(const testing::HttpReply& r) { return nlohmann::json::parse(r.body); }

TEST(NodeRoutes, ApiKeyTableOnTransactionSubmission) {
  NodeTreeServer on(true);
  NodeTreeServer off(false);
  const struct {
    const char* name;
    NodeTreeServer* server;
    const char* key;  // nullptr: no header
    int status;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"absent", &on, nullptr, 401, "API key required"},
      {"unknown", &on, "nope", 401, "Invalid API key"},
      {"inactive", &on, "old-key", 401, "Invalid API key"},
      {"Read on submit", &on, "reader-key", 403, "Insufficient permissions"},
      {"Admin", &on, "admin-key", 200, nullptr},
      {"auth off", &off, nullptr, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.server->port);
    const std::string header = c.key ? std::string("x-api-key: ") + c.key + "\r\n" : std::string();
    auto reply = client.request("POST", "/transactions/submit", header + "Content-Type: application/json\r\n", "{}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.message) {
      EXPECT_EQ(reply->body, nlohmann::json({{"error", "authentication_error"}, {"message", c.message}}).dump());
    } else {
      EXPECT_EQ(body_of(*reply)["route"], "POST /transactions/submit");
    }
  }
}

TEST(NodeRoutes, SubmissionKeyIsCheckedBeforeTheDeclaredLength) {
  NodeTreeServer server;
  HttpClient oversize(server.port);
  ASSERT_TRUE(oversize.send("POST /transactions/submit HTTP/1.1\r\nHost: t\r\nContent-Length: 2097153\r\n\r\n"));
  auto refused = oversize.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  HttpClient keyed(server.port);
  ASSERT_TRUE(keyed.send(
      "POST /transactions/submit HTTP/1.1\r\nHost: t\r\nx-api-key: admin-key\r\nContent-Length: 2097153\r\n\r\n"));
  auto too_large = keyed.read_reply();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  HttpClient no_length(server.port);
  ASSERT_TRUE(no_length.send("POST /transactions/submit HTTP/1.1\r\nHost: t\r\nx-api-key: admin-key\r\n\r\n"));
  auto missing = no_length.read_reply();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 411);
}

TEST(NodeRoutes, BodyLimitIsCheckedOnTheDeclaredLengthAndChunkedBodiesAreRefused) {
  NodeTreeServer server;
  const std::size_t limit = 2'097'152;
  HttpClient exact(server.port);
  const std::string body = "\"" + std::string(limit - 2, 'a') + "\"";
  auto passed = exact.request("POST", "/rpc", "", body);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);

  HttpClient over(server.port);
  ASSERT_TRUE(over.send("POST /rpc HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n"));
  auto refused = over.read_reply();  // answered before a single body byte was sent
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  HttpClient chunked(server.port);
  ASSERT_TRUE(chunked.send("POST /rpc HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  auto no_length = chunked.read_reply();
  ASSERT_TRUE(no_length);
  EXPECT_EQ(no_length->status, 411);

  HttpClient none(server.port);
  ASSERT_TRUE(none.send("POST /rpc HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto missing = none.read_reply();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 411);
}

TEST(NodeRoutes, RpcReadsItsBodyRawWhateverTheContentType) {
  NodeTreeServer server;
  HttpClient client(server.port);
  for (const std::string type : {"Content-Type: text/plain\r\n", "Content-Type: application/json\r\n", ""}) {
    auto reply = client.request("POST", "/rpc", type, "{");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << type;
    EXPECT_EQ(body_of(*reply)["route"], "POST /rpc");
  }
}

TEST(NodeRoutes, SubmissionBodyChecksAndSharedBudget) {
  NodeTreeServer server;
  const std::string key = "x-api-key: admin-key\r\n";
  HttpClient client(server.port);
  const std::string exact = "\"" + std::string(2'097'152 - 2, 'a') + "\"";
  auto passed = client.request("POST", "/transactions/submit", key, exact);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);
  // Refused before the limiter: they spend nothing of the budget.
  for (int i = 0; i < 20; ++i) {
    // Each refusal on a connection of its own: a refused body may end the connection.
    auto text =
        HttpClient(server.port).request("POST", "/transactions/submit", key + "Content-Type: text/plain\r\n", "{}");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 415);
    auto invalid = HttpClient(server.port).request("POST", "/transactions/submit", key, "{nope");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->status, 400);
    auto unkeyed = HttpClient(server.port).request("POST", "/transactions/submit", "", "{}");
    ASSERT_TRUE(unkeyed);
    EXPECT_EQ(unkeyed->status, 401);
  }
  // The submit and batch routes share one budget of 250 per window.
  for (int i = 2; i <= 250; ++i) {
    auto reply = client.request("POST", i % 2 ? "/transactions/batch" : "/transactions/submit", key, "{}");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << "request " << i;
  }
  auto limited = client.request("POST", "/transactions/submit", key, "{}");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(body_of(*limited)["error"], "rate_limit_exceeded");
}

TEST(NodeRoutes, WrongApiKeysAreThrottledLikeSubmissions) {
  NodeTreeServer server;
  HttpClient guesser(server.port);
  for (int i = 1; i <= 250; ++i) {
    auto reply = guesser.request("POST", "/transactions/submit", "x-api-key: guess-" + std::to_string(i) + "\r\n");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 401) << "guess " << i;
  }
  for (const char* key : {"guess-251", "admin-key"}) {
    SCOPED_TRACE(key);
    auto limited = guesser.request("POST", "/transactions/submit", std::string("x-api-key: ") + key + "\r\n");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    const auto body = body_of(*limited);
    EXPECT_EQ(body["error"], "rate_limit_exceeded");
    EXPECT_EQ(body["message"], "Too many requests. Please slow down.");
    EXPECT_LE(body["retry_after_seconds"].get<std::uint64_t>(), 60u);
  }
  HttpClient other(server.port, "127.0.0.2");
  auto fine = other.request("POST", "/transactions/submit", "x-api-key: admin-key\r\n", "{}");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

TEST(NodeRoutes, EthTakesRawBodiesOnPathsBelowIt) {
  NodeTreeServer server;
  HttpClient client(server.port);
  for (const char* path : {"/eth", "/eth/x", "/eth/x/y"}) {
    auto reply = client.request("POST", path, "", "{");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << path;
    EXPECT_EQ(body_of(*reply)["route"], "POST /eth") << path;
  }
  auto other = client.request("POST", "/ethx", "", "{}");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(NodeRoutes, RpcAndEthShareOneLimiterPerClientAddress) {
  NodeTreeServer server;
  HttpClient client(server.port);
  for (int i = 1; i <= 250; ++i) {
    auto reply = client.request("POST", i % 2 ? "/rpc" : "/eth", "", "{}");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << "request " << i;
  }
  auto limited = client.request("POST", "/eth", "", "{}");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  const auto body = body_of(*limited);
  EXPECT_EQ(body["error"], "rate_limit_exceeded");
  EXPECT_EQ(body["message"], "Too many requests. Please slow down.");
  EXPECT_TRUE(body["retry_after_seconds"].is_number_unsigned());
  EXPECT_LE(body["retry_after_seconds"].get<std::uint64_t>(), 60u);
  EXPECT_GE(body["retry_after_seconds"].get<std::uint64_t>(), 50u);

  HttpClient other(server.port, "127.0.0.2");
  auto fine = other.request("POST", "/rpc", "", "{}");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

TEST(NodeRoutes, PathsMethodsAndParameters) {
  NodeTreeServer server;
  HttpClient client(server.port);
  auto latest = client.request("GET", "/blocks/latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(body_of(*latest)["route"], "GET /blocks/latest");
  auto numbered = client.request("GET", "/blocks/12");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(body_of(*numbered)["route"], "GET /blocks/{slot}");
  EXPECT_EQ(body_of(*numbered)["params"], nlohmann::json::array({"12"}));
  auto word = client.request("GET", "/blocks/abc");
  ASSERT_TRUE(word);
  EXPECT_EQ(word->status, 404);
  EXPECT_TRUE(word->body.empty());
  auto metrics = client.request("GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->headers["content-type"], "text/plain; version=0.0.4");
  // A refused request's unread body ends the connection after the reply.
  auto posted = client.request("POST", "/status", "", "{}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  EXPECT_TRUE(client.closed_by_server());
}

TEST(NodeRoutes, BlockSlotSegmentAndSlotPrefix) {
  NodeTreeServer server;
  const struct {
    const char* method;
    const char* path;
    const char* route;  // nullptr: no route takes it
    const char* param;
  } cases[] = {
      {"GET", "/block/0", "GET /block/{slot}", "0"},
      {"GET", "/block/+7", "GET /block/{slot}", "+7"},
      {"GET", "/block/18446744073709551615", "GET /block/{slot}", "18446744073709551615"},
      {"GET", "/block/18446744073709551616", nullptr, nullptr},
      {"GET", "/block/abc", nullptr, nullptr},
      {"GET", "/block/-1", nullptr, nullptr},
      {"GET", "/block/", nullptr, nullptr},
      {"POST", "/slot", "ANY /slot", nullptr},
      {"GET", "/slot/anything", "ANY /slot", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client(server.port);
    auto reply = client.request(c.method, c.path);
    ASSERT_TRUE(reply);
    if (c.route == nullptr) {
      EXPECT_EQ(reply->status, 404);
      continue;
    }
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(body_of(*reply)["route"], c.route);
    if (c.param) {
      EXPECT_EQ(body_of(*reply)["params"], nlohmann::json::array({c.param}));
    }
  }
}

TEST(NodeRoutes, RouteListMatchesTheGoldenFile) {
  NodeTreeServer server;
  HttpClient client(server.port);
  auto reply = client.request("GET", "/routes");
  ASSERT_TRUE(reply);
  std::ifstream golden(std::string(VELTA_SOURCE_DIR) + "/tests/network/routes_golden.json");
  std::stringstream text;
  text << golden.rdbuf();
  const auto expected = nlohmann::json::parse(text.str());
  EXPECT_EQ(expected.size(), 62u);
  EXPECT_EQ(nlohmann::json(build_route_list()), expected);
  // Served, the list names only the routes this tree mounts, in list order.
  EXPECT_EQ(body_of(*reply), nlohmann::json::array({"GET  /routes", "GET  /slot", "GET  /status", "GET  /metrics",
                                                    "GET  /blocks/latest", "GET  /blocks/:slot", "GET  /block/:slot",
                                                    "POST /transactions/submit  (TX submission, requires x-api-key)",
                                                    "POST /rpc  (JSON-RPC: sendTransaction, getBalance, etc.)"}));
  // With every route of the tree given, the list is whole but for the lines that name no route.
  std::set<std::string> every;
  for (const auto& key : node_route_keys()) every.insert(key);
  const auto whole = served_route_list(every);
  EXPECT_EQ(whole.size(), 59u);
  for (const char* unserved : {"GET  /api/account/:address", "POST /contract  (deploy / call / query)",
                               "GET  /api/vote_accounts"}) {
    EXPECT_EQ(std::find(whole.begin(), whole.end(), unserved), whole.end()) << unserved;
  }
}

TEST(NodeRoutes, NoTwoRoutesShareAMethodAndAPath) {
  const auto keys = node_route_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

}  // namespace
}  // namespace velta::network
