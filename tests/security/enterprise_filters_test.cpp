#include "security/enterprise_filters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "security/api_filters.hpp"
#include "testing/scoped_env.hpp"

namespace velta::security {
namespace {

using nlohmann::json;

// A test route behind the partner limit and the administrator gate, answered 200 "ok".
struct EnterpriseTestRoute {
  std::uint64_t now = 1'000'000;
  std::shared_ptr<ClientRateLimiter> limiter = std::make_shared<ClientRateLimiter>([this] { return now; });
  http::RouteSet set;

  EnterpriseTestRoute() {
    http::Route r = http::route({"GET"}, "/enterprise/test", {});
    r.guards.push_back(with_partner_rate_limit(limiter));
    r.guards.push_back({http::GuardStage::before_body, enterprise_admin_gate()});
    set.routes.push_back(std::move(r));
    set.recover = [](const http::Rejection& rejection) { return handle_api_rejection(rejection); };
  }

  // "200", or the refusal's status and body.
  std::string answer(std::optional<std::string> authorization, std::optional<std::string> client = {}) const {
    http::Request req;
    req.method = "GET";
    req.path = "/enterprise/test";
    if (authorization) req.headers.emplace_back("authorization", *authorization);
    if (client) req.headers.emplace_back(std::string(kPartnerClientHeader), *client);
    const http::Match m = http::match_head(set, req);
    if (m.route != nullptr) return "200";
    const http::Response reply = http::reply_for_rejection(set, m.rejection);
    return std::to_string(reply.status) + " " + reply.body;
  }
};

const std::string kRefused =
    R"(401 {"error":"unauthorized","message":"Valid ENTERPRISE_ADMIN_TOKEN bearer token required"})";

TEST(EnterpriseAdminGate, BearerMustCarryTheConfiguredTokenExactly) {
  test_support::ScopedEnv open(kOpenEnterpriseAdminVar, "1");  // ignored while a token is configured
  set_enterprise_admin_token_for_testing("s3cret-token");
  EnterpriseTestRoute route;
  const struct {
    std::optional<std::string> authorization;
    bool passes;
  } cases[] = {
      {"Bearer s3cret-token", true},   {"bearer s3cret-token", false}, {"Bearer  s3cret-token", false},
      {"Bearer s3cret-tokenx", false}, {"Bearer s3cret-toke", false},  {"Bearer s3cret-token ", false},
      {"Bearer ", false},              {"Bearer", false},              {std::nullopt, false},
      {"Basic s3cret-token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("<none>"));
    EXPECT_EQ(route.answer(c.authorization), c.passes ? "200" : kRefused);
  }
  set_enterprise_admin_token_for_testing(std::nullopt);
}

TEST(EnterpriseAdminGate, WithoutATokenOnlyTheExactOpenSwitchPasses) {
  EnterpriseTestRoute route;
  const struct {
    std::optional<std::string> token;  // "" counts as none
    std::optional<std::string> open;
    bool passes;
  } cases[] = {
      {"", "1", true},           {"", "true", false},          {"", "yes", false},
      {std::nullopt, "1", true}, {std::nullopt, " 1", false},  {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("<unset>") + " / " + c.open.value_or("<unset>"));
    set_enterprise_admin_token_for_testing(c.token);
    test_support::ScopedEnv open(kOpenEnterpriseAdminVar, c.open);
    EXPECT_EQ(route.answer(std::nullopt), c.passes ? "200" : kRefused);
    // A bearer header changes nothing without a token.
    EXPECT_EQ(route.answer("Bearer anything"), c.passes ? "200" : kRefused);
  }
}

TEST(EnterpriseAdminGate, StartUpTakesTheTokenOutOfTheEnvironment) {
  test_support::ScopedEnv env{{kEnterpriseAdminTokenVar, "from-env"}, {kOpenEnterpriseAdminVar, std::nullopt}};
  forget_enterprise_admin_token_for_testing();
  capture_enterprise_admin_token_env();
  EXPECT_EQ(std::getenv(kEnterpriseAdminTokenVar), nullptr);
  // A program the process starts does not see it.
  EXPECT_EQ(std::system("test -z \"${ENTERPRISE_ADMIN_TOKEN+set}\""), 0);
  ::setenv(kEnterpriseAdminTokenVar, "later", 1);
  capture_enterprise_admin_token_env();  // only the first call reads
  EXPECT_TRUE(check_admin_bearer("Bearer from-env"));
  EXPECT_FALSE(check_admin_bearer("Bearer later"));
}

std::string partner_refusal(std::uint64_t retry_after) {
  return "429 " + json{{"error", "rate_limit_exceeded"},
                       {"message", "Partner API rate limit exceeded"},
                       {"retry_after_seconds", retry_after}}
                      .dump();
}

TEST(PartnerRateLimit, SlidingMinutePerClientRefusalsNotCounted) {
  test_support::ScopedEnv open(kOpenEnterpriseAdminVar, "1");
  set_enterprise_admin_token_for_testing(std::nullopt);
  EnterpriseTestRoute route;
  const std::uint64_t t0 = route.now;
  EXPECT_EQ(route.answer(std::nullopt, "acme"), "200");
  route.now = t0 + 20;
  for (int i = 0; i < 119; ++i) ASSERT_EQ(route.answer(std::nullopt, "acme"), "200") << i;
  // The 121st within the minute waits until the first is 60 s old.
  EXPECT_EQ(route.answer(std::nullopt, "acme"), partner_refusal(40));
  EXPECT_EQ(route.answer(std::nullopt, "other"), "200");
  // A time exactly 60 s back still counts.
  route.now = t0 + 60;
  EXPECT_EQ(route.answer(std::nullopt, "acme"), partner_refusal(0));
  // Once it leaves, one place is free: the refused requests were not recorded.
  route.now = t0 + 61;
  EXPECT_EQ(route.answer(std::nullopt, "acme"), "200");
  EXPECT_EQ(route.answer(std::nullopt, "acme"), partner_refusal(19));

  // Requests without a client identifier share one budget.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(route.answer(std::nullopt), "200") << i;
  EXPECT_EQ(route.answer(std::nullopt), partner_refusal(60));
  EXPECT_EQ(route.answer(std::nullopt, "anon"), partner_refusal(60));
}

TEST(PartnerRateLimit, LimitZeroAdmitsAllAndThePurgeDropsIdleClients) {
  std::uint64_t now = 500;
  ClientRateLimiter limiter([&] { return now; });
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.check_client_rate_limit("free", 0).limited);
  EXPECT_EQ(limiter.client_count(), 0u);

  EXPECT_FALSE(limiter.check_client_rate_limit("early", 2).limited);
  now = 530;
  EXPECT_FALSE(limiter.check_client_rate_limit("late", 2).limited);
  now = 561;  // "early" left the window, "late" has not
  EXPECT_EQ(limiter.purge_idle_clients(), 1u);
  EXPECT_EQ(limiter.client_count(), 1u);
  now = 591;
  EXPECT_EQ(limiter.purge_idle_clients(), 1u);
  EXPECT_EQ(limiter.client_count(), 0u);
}

}  // namespace
}  // namespace velta::security
