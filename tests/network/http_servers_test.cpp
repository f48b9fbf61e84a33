#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "http/server.hpp"
#include "network/high_performance_http.hpp"
#include "network/http_client.hpp"
#include "network/port_support.hpp"
#include "network/server_http.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::CapturedLog;
using testing::HttpClient;

struct ServerRuntime {
  std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions o;
    o.thread_name = "test-http";
    o.worker_threads = 2;
    return std::move(*runtime::Runtime::create(o));
  }();
  runtime::TaskGroup tasks{rt->executor(), 64};

  // Runs `task` on the runtime; the future is ready when it has ended.
  std::future<void> spawn(runtime::Task<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    auto wrapped = [](runtime::Task<void> t, std::shared_ptr<std::promise<void>> p) -> runtime::Task<void> {
      co_await std::move(t);
      p->set_value();
    };
    tasks.try_spawn(wrapped(std::move(task), std::move(done)));
    return result;
  }
  ~ServerRuntime() { rt->shutdown(); }
};

TEST(HttpBindRetries, FromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::uint32_t attempts;
  } cases[] = {{std::nullopt, 5}, {"", 5},  {"abc", 5}, {"-1", 5},
               {"4294967296", 5}, {"0", 1}, {"1", 1},   {"+3", 3}};
  for (const auto& c : cases) {
    ScopedEnv env{{"HTTP_BIND_RETRIES", c.value}, {"HTTP_BIND_RETRY_MS", "x"}};
    const auto r = HttpBindRetries::from_env();
    EXPECT_EQ(r.attempts, c.attempts) << c.value.value_or("<unset>");
    EXPECT_EQ(r.pause_ms, 250u);
  }
  ScopedEnv zero{{"HTTP_BIND_RETRY_MS", "0"}, {"FULL_HTTP_BIND_RETRIES", "0"}};
  EXPECT_EQ(HttpBindRetries::from_env().pause_ms, 0u);
  EXPECT_EQ(full_http_bind_retries_from_env().attempts, 1u);
  EXPECT_EQ(full_http_bind_retries_from_env().pause_ms, 750u);
}

TEST(EarlyHttpServer, PortHeldThroughoutGivesOneWarningPerAttemptAndTwoErrors) {
  const std::uint16_t port = testing::free_port_block(7300);
  auto held = testing::hold_port(port, SocketKind::tcp_listener);
  ASSERT_TRUE(held);
  ScopedEnv env{{"HTTP_BIND_RETRIES", "3"}, {"HTTP_BIND_RETRY_MS", "0"}};
  CapturedLog log("info");
  ServerRuntime server;
  runtime::BroadcastSender<EarlyStop> stop(1);
  auto routes = std::make_shared<const http::RouteSet>(early_http_routes());
  auto done = server.spawn(early_http_server_task({"127.0.0.1", port}, routes, stop.subscribe()));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.count("Failed to bind Stoppable HTTP server on 127.0.0.1:" + std::to_string(port)), 3u);
  EXPECT_EQ(log.count("(attempt 3/3)"), 1u);
  EXPECT_EQ(log.count("Exhausted HTTP bind retries for 127.0.0.1:" + std::to_string(port) + " after 3 attempts"), 1u);
  EXPECT_EQ(log.count("Early HTTP server failed to start on 127.0.0.1:" + std::to_string(port)), 1u);
}

TEST(EarlyHttpServer, ServesHealthAndMetricsAndStopsOnAMessageOrADroppedSender) {
  for (bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender);
    const std::uint16_t port = testing::free_port_block(7320);
    ServerRuntime server;
    auto stop = std::make_unique<runtime::BroadcastSender<EarlyStop>>(1);
    auto routes = std::make_shared<const http::RouteSet>(early_http_routes());
    auto done = server.spawn(early_http_server_task({"127.0.0.1", port}, routes, stop->subscribe()));
    std::optional<testing::HttpReply> health;
    for (int i = 0; i < 100 && !health; ++i) {
      HttpClient c(port);
      if (c.connected()) health = c.request("GET", "/health");
      if (!health) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, R"({"status":"ok"})");
    HttpClient c(port);
    auto metrics = c.request("GET", "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->headers["content-type"], "text/plain; version=0.0.4");
    auto missing = c.request("GET", "/nowhere");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"error":"Not Found"})");
    auto preflight = c.request("OPTIONS", "/health", "Origin: http://x.example\r\nAccess-Control-Request-Method: GET\r\n");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200);
    EXPECT_EQ(preflight->headers["access-control-max-age"], "3600");

    if (drop_sender) {
      stop.reset();
    } else {
      stop->send(EarlyStop{});
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(c.closed_by_server());  // the idle keep-alive connection was closed
    EXPECT_FALSE(HttpClient(port).connected());
  }
}

TEST(BuildCorsPolicy, AllowedOriginsFollowTheEnvironment) {
  using Origins = std::vector<std::string>;
  const Origins local{"http://localhost:3000", "http://127.0.0.1:3000"};
  struct Case {
    std::optional<std::string> public_any, any, public_origins, origins;
    bool any_origin;
    Origins allowed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, {}},
      {"TRUE", "false", std::nullopt, std::nullopt, true, {}},
      {"yes", "true", std::nullopt, std::nullopt, false, local},  // CORS_ALLOW_ANY not consulted
      {"1", std::nullopt, std::nullopt, std::nullopt, false, local},
      {std::nullopt, "false", std::nullopt, std::nullopt, false, local},
      {"false", std::nullopt, " https://a.example , , https://b.example ", "https://c.example", false,
       Origins{"https://a.example", "https://b.example"}},
      {"false", std::nullopt, "", "https://c.example", false, Origins{}},
      {"false", std::nullopt, std::nullopt, "https://c.example", false, Origins{"https://c.example"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"CORS_PUBLIC_ALLOW_ANY", c.public_any},
                  {"CORS_ALLOW_ANY", c.any},
                  {"CORS_PUBLIC_ORIGINS", c.public_origins},
                  {"CORS_ORIGINS", c.origins}};
    const http::CorsPolicy policy = build_cors_policy();
    EXPECT_EQ(policy.any_origin, c.any_origin) << c.public_any.value_or("-") << "/" << c.any.value_or("-");
    if (!c.any_origin) {
      EXPECT_EQ(policy.origins, c.allowed) << c.public_origins.value_or("-");
    }
    EXPECT_EQ(policy.methods, (std::vector<std::string>{"GET", "POST", "OPTIONS"}));
    EXPECT_EQ(policy.headers,
              (std::vector<std::string>{"content-type", "accept", "origin", "x-requested-with", "authorization"}));
    EXPECT_EQ(policy.max_age_seconds, 3600u);
  }
}

http::RouteSet hello_routes() {
  http::RouteSet set;
  set.routes.push_back(http::route({"GET"}, "/hello", [](const http::Request&, const http::PathParams&)
                                                         -> runtime::Task<http::Response> {
    co_return http::Response::json(R"({"hello":true})");
  }));
  return set;
}

RouteTreeFactory hello_factory() {
  return [](runtime::TaskGroup&) -> runtime::Task<http::RouteSet> { co_return hello_routes(); };
}

TEST(FullHttpServer, IdleClientClosedAtTheHeaderTimeOutAndKeepAliveClientAtTheLifeCap) {
  ServerRuntime server;
  auto listener = bind_host_port("127.0.0.1", 0, SocketKind::tcp_listener);
  ASSERT_TRUE(listener);
  const std::uint16_t port = *local_port(listener->get());
  http::ServeOptions options;
  options.header_timeout = 300ms;
  options.connection_life = 1500ms;
  server.spawn(http::serve_listener(listener->release(), std::make_shared<const http::RouteSet>(hello_routes()), options));

  HttpClient idle(port);
  ASSERT_TRUE(idle.connected());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);  // the header time-out, not the life cap

  HttpClient busy(port);
  const auto t1 = std::chrono::steady_clock::now();
  int answered = 0;
  while (auto reply = busy.request("GET", "/hello")) {
    EXPECT_EQ(reply->status, 200);
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  const auto lived = std::chrono::steady_clock::now() - t1;
  EXPECT_GE(answered, 5);
  EXPECT_GE(lived, 1400ms);
  EXPECT_LT(lived, 4s);
}

TEST(FullHttpServer, Http2PrefaceIsClosed) {
  ServerRuntime server;
  auto listener = bind_host_port("127.0.0.1", 0, SocketKind::tcp_listener);
  const std::uint16_t port = *local_port(listener->get());
  server.spawn(http::serve_listener(listener->release(), std::make_shared<const http::RouteSet>(hello_routes()),
                                    http::full_server_options("http-api")));
  HttpClient c(port);
  ASSERT_TRUE(c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_TRUE(c.closed_by_server());
}

TEST(FullHttpServer, BindFailsWhileTheEarlyServerHoldsThePortAndSucceedsAfterItStops) {
  const std::uint16_t port = testing::free_port_block(7340);
  ServerRuntime early;
  runtime::BroadcastSender<EarlyStop> stop(1);
  auto done = early.spawn(early_http_server_task({"127.0.0.1", port},
                                                 std::make_shared<const http::RouteSet>(early_http_routes()),
                                                 stop.subscribe()));
  for (int i = 0; i < 100 && !HttpClient(port).connected(); ++i) std::this_thread::sleep_for(20ms);

  ServerRuntime main;
  auto refused = main.rt->block_on(start_http_listener({"127.0.0.1", port}, hello_factory()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("failed to bind HTTP socket at 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << refused.error();

  stop.send(EarlyStop{});
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto started = main.rt->block_on(start_http_listener({"127.0.0.1", port}, hello_factory()));
  ASSERT_TRUE(started) << started.error();
  std::optional<testing::HttpReply> reply;
  for (int i = 0; i < 100 && !reply; ++i) {
    HttpClient c(port);
    reply = c.request("GET", "/hello");
    if (!reply) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"hello":true})");
}

// A listener on 127.0.0.1 and an ephemeral port: the descriptor to hand to a server, and the port.
std::pair<int, std::uint16_t> loopback_listener() {
  auto listener = bind_host_port("127.0.0.1", 0, SocketKind::tcp_listener);
  EXPECT_TRUE(listener);
  const std::uint16_t port = *local_port(listener->get());
  return {listener->release(), port};
}

// Polls `done` for up to five seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(HttpConnectionCaps, TotalFollowsTheDescriptorLimitWithAReserve) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t total;
  };
  const Case cases[] = {
      {20'000, 10'000}, {1'024, 512}, {600, 88}, {256, http::kConnectionsFloor}, {1'048'576, http::kConnectionsCeiling},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::ConnectionCaps::total_for_descriptor_limit(c.descriptors), c.total) << c.descriptors;
  }
  ScopedEnv env{{"VELTA_HTTP_MAX_CONNECTIONS", "40"}, {"VELTA_HTTP_MAX_CONNECTIONS_PER_IP", "100"}};
  const http::ConnectionCaps caps = http::ConnectionCaps::from_env();
  EXPECT_EQ(caps.total, 40u);
  EXPECT_EQ(caps.per_ip, 40u);  // never above the total
}

TEST(FullHttpServer, ConnectionsBeyondThePerAddressAndTotalCapsAreClosed) {
  ServerRuntime server;
  const auto [fd, bound_port] = loopback_listener();
  const std::uint16_t port = bound_port;  // a plain variable: lambdas capture it
  http::ServeOptions options = http::full_server_options("http-api");
  options.limiter = std::make_shared<http::ConnectionLimiter>(http::ConnectionCaps{3, 2});
  const auto limiter = options.limiter;
  server.spawn(http::serve_listener(fd, std::make_shared<const http::RouteSet>(hello_routes()), options));

  // Each served connection answers before the next one opens, so the order of acceptance is fixed.
  auto served = [port](const char* from) {
    auto c = std::make_unique<HttpClient>(port, from);
    auto reply = c->request("GET", "/hello");
    EXPECT_TRUE(reply && reply->status == 200) << from;
    return c;
  };
  auto a1 = served("127.0.0.1");
  auto a2 = served("127.0.0.1");
  HttpClient a3(port, "127.0.0.1");
  EXPECT_TRUE(a3.closed_by_server());  // third from one address
  auto b1 = served("127.0.0.2");
  HttpClient c1(port, "127.0.0.3");
  EXPECT_TRUE(c1.closed_by_server());  // fourth in all
  EXPECT_EQ(limiter->active(), 3u);
  auto still = a1->request("GET", "/hello");  // the older connections keep being served
  EXPECT_TRUE(still && still->status == 200);

  a1.reset();
  ASSERT_TRUE(eventually([&] { return limiter->active() == 2; }));
  auto c2 = served("127.0.0.3");
}

TEST(EarlyHttpServer, ServingUntilStoppedKeepsTheCapsToo) {
  ServerRuntime server;
  const auto [fd, bound_port] = loopback_listener();
  const std::uint16_t port = bound_port;
  http::ServeOptions options;
  options.limiter = std::make_shared<http::ConnectionLimiter>(http::ConnectionCaps{4, 1});
  runtime::BroadcastSender<EarlyStop> stop(1);
  auto stop_receiver = std::make_shared<EarlyStopReceiver>(stop.subscribe());
  auto wait_for_stop = [stop_receiver]() -> runtime::Task<void> { (void)co_await stop_receiver->recv(); };
  auto done = server.spawn(
      http::serve_until(fd, std::make_shared<const http::RouteSet>(hello_routes()), options, wait_for_stop));
  HttpClient first(port);
  auto reply = first.request("GET", "/hello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  HttpClient second(port);
  EXPECT_TRUE(second.closed_by_server());
  stop.send(EarlyStop{});
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(options.limiter->active(), 0u);
}

TEST(FullHttpServer, BodyNotCompletedWithinTheBodyTimeOutClosesTheConnection) {
  ServerRuntime server;
  const auto [fd, bound_port] = loopback_listener();
  const std::uint16_t port = bound_port;  // a plain variable: lambdas capture it
  http::RouteSet routes;
  http::Route echo = http::route({"POST"}, "/echo", [](const http::Request& req, const http::PathParams&)
                                                        -> runtime::Task<http::Response> {
    co_return http::Response::json(req.body);
  });
  echo.body = http::BodyKind::bytes;
  echo.body_limit = 1024;
  routes.routes.push_back(std::move(echo));
  http::ServeOptions options = http::full_server_options("http-api");
  options.body_timeout = 200ms;
  options.limiter = std::make_shared<http::ConnectionLimiter>(http::ConnectionCaps{8, 8});
  server.spawn(http::serve_listener(fd, std::make_shared<const http::RouteSet>(std::move(routes)), options));

  HttpClient whole(port);
  auto reply = whole.request("POST", "/echo", "", R"({"a":1})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"a":1})");

  HttpClient slow(port);
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n0123456789"));
  EXPECT_TRUE(slow.closed_by_server());  // within the client's 5 s: the body time-out, not the 30 s head time-out
}

// Stopping the server: the port closes at once, a request in progress still gets its reply,
// and the stop returns once it has.
TEST(FullHttpServer, StopLetsTheRequestInProgressFinishThenEnds) {
  const std::uint16_t port = testing::free_port_block(7360);
  auto [release, released] = runtime::oneshot<bool>();
  auto gate = std::make_shared<runtime::OneShotReceiver<bool>>(std::move(released));
  std::atomic<bool> entered{false};
  RouteTreeFactory factory = [gate, &entered](runtime::TaskGroup&) -> runtime::Task<http::RouteSet> {
    http::RouteSet set;
    set.routes.push_back(http::route({"GET"}, "/slow", [gate, &entered](const http::Request&, const http::PathParams&)
                                                           -> runtime::Task<http::Response> {
      entered = true;
      (void)co_await gate->recv();
      co_return http::Response::json(R"({"done":true})");
    }));
    co_return set;
  };
  ServerRuntime main;
  auto started = main.rt->block_on(start_http_listener({"127.0.0.1", port}, factory));
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<HttpServerThread> server = std::move(*started);

  HttpClient busy(port);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: test\r\n\r\n"));
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);

  auto stopped = std::async(std::launch::async, [&server] { server->stop(); });
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !HttpClient(port).connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);

  release.send(true);
  auto reply = busy.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"done":true})");
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace velta::network
