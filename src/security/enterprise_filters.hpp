#pragma once
// The two filters of the enterprise routes: the administrator gate and the partner rate limit.
// Their refusals (EnterpriseAdminRequired, PartnerRateLimitExceeded) are answered by
// handle_api_rejection.
//
// ENTERPRISE_ADMIN_TOKEN is a credential: start-up takes it out of the environment
// (capture_enterprise_admin_token_env) before any thread exists, so the programs the node
// starts never inherit it, and keeps only its SHA-256 digest. The gate hashes the presented
// bearer token and compares the digests in constant time. VELTA_ALLOW_OPEN_ENTERPRISE_ADMIN
// is read at each request.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::security {

inline constexpr const char* kEnterpriseAdminTokenVar = "ENTERPRISE_ADMIN_TOKEN";
inline constexpr const char* kOpenEnterpriseAdminVar = "VELTA_ALLOW_OPEN_ENTERPRISE_ADMIN";
inline constexpr std::string_view kPartnerClientHeader = "x-api-client-id";
inline constexpr std::string_view kAnonymousPartner = "anon";
// Requests a partner client may make in any window of kPartnerWindowSecs seconds.
inline constexpr std::uint32_t kPartnerRequestLimit = 120;
inline constexpr std::uint64_t kPartnerWindowSecs = 60;

// Takes ENTERPRISE_ADMIN_TOKEN out of the environment (wiping its text) and keeps its digest;
// an unset, non-UTF-8 or empty value configures no token. Only the first call reads; call
// before any thread starts.
void capture_enterprise_admin_token_env();
// Replaces the captured token (nothing: none configured). Tests only.
void set_enterprise_admin_token_for_testing(std::optional<std::string> token);
// Forgets the capture, so that the next capture reads the environment again. Tests only.
void forget_enterprise_admin_token_for_testing();

// Whether a request with this Authorization value passes: with a token configured, exactly
// "Bearer " followed by the token; without one, only when VELTA_ALLOW_OPEN_ENTERPRISE_ADMIN
// is exactly "1".
bool check_admin_bearer(std::optional<std::string_view> authorization);

// The administrator gate: EnterpriseAdminRequired unless check_admin_bearer passes.
http::GuardCheck enterprise_admin_gate();

// Per-client sliding window: each client's admission times in whole Unix seconds. A request is
// admitted while fewer than `limit` admissions of its client lie within the last 60 s (a time
// exactly 60 s back still counts); a refused request is not recorded.
class ClientRateLimiter {
 public:
  struct Decision {
    bool limited = false;
    std::uint64_t retry_after_seconds = 0;  // when limited: until the oldest admission leaves
  };
  using Clock = std::function<std::uint64_t()>;  // whole Unix seconds

  // `now` defaults to the wall clock (util::unix_seconds).
  explicit ClientRateLimiter(Clock now = {});
  ClientRateLimiter(const ClientRateLimiter&) = delete;
  ClientRateLimiter& operator=(const ClientRateLimiter&) = delete;

  // Limit 0 admits everything without counting.
  Decision check_client_rate_limit(std::string_view client, std::uint32_t limit);
  // Removes the clients whose window holds no admission any more; returns how many.
  std::size_t purge_idle_clients();
  std::size_t client_count() const;

 private:
  Clock now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::uint64_t>> clients_;
};

// Counts the request for its partner client (x-api-client-id, else "anon") with limit 120;
// PartnerRateLimitExceeded when refused.
http::Guard with_partner_rate_limit(std::shared_ptr<ClientRateLimiter> limiter,
                                    http::GuardStage stage = http::GuardStage::before_body);

// Purges `limiter` every 300 s on the clock of the running task (first purge at once); never
// ends of its own accord. Whoever mounts the partner filter runs it beside.
runtime::Task<void> client_rate_limiter_purge_task(std::shared_ptr<ClientRateLimiter> limiter);

}  // namespace velta::security
