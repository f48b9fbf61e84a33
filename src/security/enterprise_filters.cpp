#include "security/enterprise_filters.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crypto/hash.hpp"
#include "crypto/secret.hpp"
#include "runtime/timer.hpp"
#include "security/api_filters.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"

namespace velta::security {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::chrono::seconds kClientLimiterPurgePeriod{300};

// The digest of the configured administrator token, or nothing when none is configured.
struct AdminTokenSlot {
  std::mutex mutex;
  bool captured = false;
  std::optional<Hash32> digest;
};

AdminTokenSlot& admin_token_slot() {
  static AdminTokenSlot slot;
  return slot;
}

Hash32 admin_token_digest(std::string_view token) {
  return crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

// Stores the digest of `token` (none for an empty or missing one) and wipes the text.
void store_admin_token(AdminTokenSlot& slot, std::optional<std::string> token) {
  slot.digest.reset();
  if (token && !token->empty()) slot.digest = admin_token_digest(*token);
  if (token) crypto::secure_wipe(token->data(), token->size());
  slot.captured = true;
}

std::optional<Hash32> configured_admin_digest() {
  capture_enterprise_admin_token_env();
  auto& slot = admin_token_slot();
  std::lock_guard lock(slot.mutex);
  return slot.digest;
}

}  // namespace

void capture_enterprise_admin_token_env() {
  auto& slot = admin_token_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.captured) return;
  std::optional<std::string> value = util::env_text(kEnterpriseAdminTokenVar);
  if (char* raw = std::getenv(kEnterpriseAdminTokenVar)) crypto::secure_wipe(raw, std::strlen(raw));
  ::unsetenv(kEnterpriseAdminTokenVar);
  store_admin_token(slot, std::move(value));
}

void set_enterprise_admin_token_for_testing(std::optional<std::string> token) {
  auto& slot = admin_token_slot();
  std::lock_guard lock(slot.mutex);
  store_admin_token(slot, std::move(token));
}

void forget_enterprise_admin_token_for_testing() {
  auto& slot = admin_token_slot();
  std::lock_guard lock(slot.mutex);
  slot.digest.reset();
  slot.captured = false;
}

bool check_admin_bearer(std::optional<std::string_view> authorization) {
  if (const std::optional<Hash32> configured = configured_admin_digest()) {
    if (!authorization || !authorization->starts_with(kBearerPrefix)) return false;
    const Hash32 presented = admin_token_digest(authorization->substr(kBearerPrefix.size()));
    return crypto::constant_time_equal(ByteView(presented.data(), presented.size()),
                                       ByteView(configured->data(), configured->size()));
  }
  const std::optional<std::string> open = util::env_text(kOpenEnterpriseAdminVar);
  return open && *open == "1";
}

http::GuardCheck enterprise_admin_gate() {
  return [](const http::Request& req) -> std::optional<http::Rejection> {
    if (check_admin_bearer(req.header("authorization"))) return std::nullopt;
    return http::Rejection::of(EnterpriseAdminRequired{});
  };
}

ClientRateLimiter::ClientRateLimiter(Clock now)
    : now_(now ? std::move(now) : Clock([] { return util::unix_seconds(); })) {}

ClientRateLimiter::Decision ClientRateLimiter::check_client_rate_limit(std::string_view client, std::uint32_t limit) {
  if (limit == 0) return {};
  const std::uint64_t now = now_();
  const std::uint64_t cutoff = now >= kPartnerWindowSecs ? now - kPartnerWindowSecs : 0;
  std::lock_guard lock(mutex_);
  auto& times = clients_[std::string(client)];
  while (!times.empty() && times.front() < cutoff) times.pop_front();
  if (times.size() >= limit) {
    const std::uint64_t leaves = times.front() + kPartnerWindowSecs;
    return {true, leaves > now ? leaves - now : 0};
  }
  times.push_back(now);
  return {};
}

std::size_t ClientRateLimiter::purge_idle_clients() {
  const std::uint64_t now = now_();
  const std::uint64_t cutoff = now >= kPartnerWindowSecs ? now - kPartnerWindowSecs : 0;
  std::lock_guard lock(mutex_);
  return std::erase_if(clients_, [cutoff](const auto& entry) {
    return std::all_of(entry.second.begin(), entry.second.end(), [cutoff](std::uint64_t t) { return t < cutoff; });
  });
}

std::size_t ClientRateLimiter::client_count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

http::Guard with_partner_rate_limit(std::shared_ptr<ClientRateLimiter> limiter, http::GuardStage stage) {
  return {stage, [limiter = std::move(limiter)](const http::Request& req) -> std::optional<http::Rejection> {
            const std::string_view client = req.header(kPartnerClientHeader).value_or(kAnonymousPartner);
            const auto decision = limiter->check_client_rate_limit(client, kPartnerRequestLimit);
            if (!decision.limited) return std::nullopt;
            return http::Rejection::of(PartnerRateLimitExceeded{decision.retry_after_seconds});
          }};
}

runtime::Task<void> client_rate_limiter_purge_task(std::shared_ptr<ClientRateLimiter> limiter) {
  const auto executor = co_await boost::asio::this_coro::executor;
  runtime::Interval interval(executor, kClientLimiterPurgePeriod);
  for (;;) {
    co_await interval.tick();
    limiter->purge_idle_clients();
  }
}

}  // namespace velta::security
