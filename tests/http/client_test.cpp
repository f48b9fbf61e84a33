#include "http/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"

namespace velta::http {
namespace {

// A TCP listener on 127.0.0.1 and an ephemeral port.
int client_test_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Answers every POST to /echo with 201 and the request body.
struct EchoServer {
  EchoServer() {
    runtime::RuntimeOptions o;
    o.thread_name = "echo-server";
    o.worker_threads = 1;
    rt = std::move(*runtime::Runtime::create(o));
    tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 64);
    auto set = std::make_shared<RouteSet>();
    Route r = route({"POST"}, "/echo", [this](const Request& req, const PathParams&) -> runtime::Task<Response> {
      ++requests;
      co_return Response::text(req.body + "|" + std::string(req.header("content-type").value_or("")), 201);
    });
    r.body = BodyKind::bytes;
    r.body_limit = 1 << 20;
    set->routes.push_back(std::move(r));
    const int fd = client_test_listener(port);
    tasks->try_spawn(serve_listener(fd, set, full_server_options("echo")));
  }
  ~EchoServer() {
    tasks.reset();
    rt->shutdown();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/echo"; }

  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskGroup> tasks;
  std::uint16_t port = 0;
  std::atomic<int> requests{0};
};

std::shared_ptr<const std::string> client_body(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TEST(HttpClientUrl, ParseTable) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
    const char* target;
  } cases[] = {
      {"http://10.0.0.1:8902/consensus/votes/relay", true, "10.0.0.1", 8902, "/consensus/votes/relay"},
      {"http://[2001:db8::1]:8903/x", true, "2001:db8::1", 8903, "/x"},
      {"http://host", true, "host", 80, "/"},
      {"https://host/x", false, "", 0, ""},
      {"http://host:99999/", false, "", 0, ""},
      {"http://host:/", false, "", 0, ""},
      {"http://[::1/", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_http_url(c.url);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->target, c.target);
  }
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(202), "202 Accepted");
}

TEST(HttpClient, RefusesToBeBuiltWithoutATotalTimeout) {
  EXPECT_FALSE(HttpClient::create({runtime::Duration::zero(), 4}));
}

TEST(HttpClient, PostsAndReusesOneKeptConnection) {
  EchoServer server;
  auto client = *HttpClient::create({std::chrono::seconds(20), 4});
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port);
  boost::asio::io_context ctx;  // pooled connections belong to the context that opened them
  for (int i = 0; i < 3; ++i) {
    auto reply = runtime::run_to_completion(ctx, client->post(server.url(), "application/json", client_body("{\"n\":1}")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->reason, "Created");
    EXPECT_EQ(reply->body, "{\"n\":1}|application/json");
    EXPECT_EQ(client->idle_connections(host_port), 1u);
  }
  EXPECT_EQ(server.requests.load(), 3);
}

TEST(HttpClient, KeepsAtMostFourIdleConnectionsPerHost) {
  EchoServer server;
  auto client = *HttpClient::create({std::chrono::seconds(20), 4});
  boost::asio::io_context ctx;
  int done = 0;
  for (int i = 0; i < 8; ++i) {
    auto one = [](std::shared_ptr<HttpClient> c, std::string url, int& count) -> runtime::Task<void> {
      auto reply = co_await c->post(url, "text/plain", client_body("x"));
      if (reply && reply->status == 201) ++count;
    };
    boost::asio::co_spawn(ctx, one(client, server.url(), done), boost::asio::detached);
  }
  ctx.run();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(client->idle_connections("127.0.0.1:" + std::to_string(server.port)), 4u);
}

TEST(HttpClient, SilentPeerEndsAtTheTotalTimeout) {
  std::uint16_t port = 0;
  const int silent = client_test_listener(port);  // accepts into its backlog, never answers
  auto clock = std::make_shared<runtime::TestClock>();
  boost::asio::io_context ctx;
  runtime::use_test_clock(ctx, clock);
  auto client = *HttpClient::create({std::chrono::milliseconds(4000), 4});
  std::optional<Result<ClientReply>> out;
  auto post = [](std::shared_ptr<HttpClient> c, std::string url,
                 std::optional<Result<ClientReply>>& result) -> runtime::Task<void> {
    result.emplace(co_await c->post(url, "application/json", client_body("{}")));
  };
  boost::asio::co_spawn(ctx, post(client, "http://127.0.0.1:" + std::to_string(port) + "/x", out), boost::asio::detached);
  runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(3999)));
  EXPECT_FALSE(out);
  runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(1)));
  while (!out) ctx.run_one();
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error(), "request timed out after 4000 ms");
  ::close(silent);
}

}  // namespace
}  // namespace velta::http
