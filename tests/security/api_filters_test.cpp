#include "security/api_filters.hpp"

#include <gtest/gtest.h>

namespace velta::security {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

const Clock::time_point kGuardT0 = Clock::time_point{} + 1000h;

http::Request guard_request(std::optional<std::string> key, std::string ip, Clock::time_point at) {
  http::Request r;
  r.method = "POST";
  r.path = "/transactions/submit";
  if (key) r.headers.emplace_back(std::string(kApiKeyHeader), std::move(*key));
  r.remote_ip = std::move(ip);
  r.received_at = at;
  return r;
}

// The refusal's kind as text: "pass", "429 <seconds>", or the key refusal's status and message.
std::string guard_outcome(const http::Guard& guard, const http::Request& r) {
  auto refused = guard.check(r);
  if (!refused) return "pass";
  if (const auto* limited = std::any_cast<RateLimitExceeded>(&refused->custom)) {
    return "429 " + std::to_string(limited->retry_after_seconds);
  }
  const auto auth = std::any_cast<ApiAuthError>(refused->custom);
  return std::to_string(api_auth_error_status(auth)) + " " + std::string(api_auth_error_message(auth));
}

TEST(WithApiKey, RefusedKeysCountPerAddressAndThrottleEveryKeyOnceOverTheLimit) {
  auto store = std::make_shared<const ApiKeyStore>(build_api_key_store(ApiKeyConfig{
      true,
      {{"good", "submitter", {ApiPermission::SubmitTransaction}, true},
       {"reader", "reader", {ApiPermission::Read}, true}}}));
  // Two failures a minute plus one of burst: the fourth key check of a window is throttled.
  auto failures = std::make_shared<RateLimiter>(RateLimiterConfig{2, WindowDuration{60, 0}, 1});
  const http::Guard guard = with_api_key(store, ApiPermission::SubmitTransaction, failures);

  const struct {
    const char* name;
    std::optional<std::string> key;
    const char* ip;
    Clock::duration at;
    std::string expected;
  } steps[] = {
      {"no key: not a guess", std::nullopt, "10.0.0.1", 0s, "401 API key required"},
      {"valid key, too weak: not a guess", "reader", "10.0.0.1", 0s, "403 Insufficient permissions"},
      {"guess 1", "nope-1", "10.0.0.1", 1s, "401 Invalid API key"},
      {"guess 2", "nope-2", "10.0.0.1", 2s, "401 Invalid API key"},
      {"the right key between guesses", "good", "10.0.0.1", 3s, "pass"},
      {"guess 3 (burst)", "nope-3", "10.0.0.1", 4s, "401 Invalid API key"},
      {"guess 4", "nope-4", "10.0.0.1", 20s + 300ms, "429 40"},
      {"the right key is throttled too", "good", "10.0.0.1", 30s, "429 31"},
      {"another address has its own count", "good", "10.0.0.2", 30s, "pass"},
      {"a new window", "good", "10.0.0.1", 60s + 1s, "pass"},
      {"guessing starts over", "nope-5", "10.0.0.1", 60s + 2s, "401 Invalid API key"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(guard_outcome(guard, guard_request(s.key, s.ip, kGuardT0 + s.at)), s.expected);
  }
}

}  // namespace
}  // namespace velta::security
