#include "startup/node_services.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/routes.hpp"
#include "runtime/testing.hpp"

namespace velta::startup {
namespace {

// What the early server answers for one request.
http::Response starting_reply(const http::RouteSet& set, const std::string& method, const std::string& path) {
  http::Request request;
  request.method = method;
  request.target = path;
  request.path = path;
  const http::Match match = http::match_head(set, request);
  if (match.route == nullptr) return http::reply_for_rejection(set, match.rejection);
  return runtime::run_to_completion(match.route->handler(request, match.params));
}

TEST(StartingHttpRoutes, TheFullServersRoutesAnswer503UntilItTakesOver) {
  const std::string state_unavailable = R"({"error":"blockchain state temporarily unavailable","retry_after_ms":1000})";
  const std::string submission_unavailable =
      R"({"code":"SUBMISSION_UNAVAILABLE","message":"transaction admission is not running","status":"error"})";
  const struct {
    const char* method;
    const char* path;
    int status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"GET", "/health", 503, state_unavailable},
      {"GET", "/api/health", 503, state_unavailable},
      {"POST", "/transactions/submit", 503, submission_unavailable},
      {"GET", "/block/12", 503, state_unavailable},
      {"GET", "/api/chain_info", 503, state_unavailable},
      {"GET", "/metrics", 200, ""},
      {"GET", "/no/such/route", 404, R"({"error":"Not Found"})"},
  };
  const http::RouteSet set = starting_http_routes();
  for (const auto& c : cases) {
    const http::Response reply = starting_reply(set, c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json::parse(c.body)) << c.method << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace velta::startup
