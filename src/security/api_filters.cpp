#include "security/api_filters.hpp"

#include <nlohmann/json.hpp>

namespace velta::security {

namespace {

std::string_view filter_client(const http::Request& req) {
  return req.remote_ip.empty() ? kNoRemoteAddress : std::string_view(req.remote_ip);
}

}  // namespace

http::Guard with_api_key(std::shared_ptr<const ApiKeyStore> store, ApiPermission permission,
                         std::shared_ptr<RateLimiter> failures) {
  return {http::GuardStage::before_body,
          [store = std::move(store), permission, failures = std::move(failures)](const http::Request& req) {
            std::optional<http::Rejection> out;
            if (failures) {
              if (auto d = failures->peek(filter_client(req), req.received_at); d.limited) {
                return std::optional(http::Rejection::of(RateLimitExceeded{d.retry_after_seconds}));
              }
            }
            auto refused = store->require_api_key(req.header(kApiKeyHeader), permission);
            if (!refused) return out;
            const bool guessed = *refused == ApiAuthError::InvalidKey || *refused == ApiAuthError::KeyDisabled;
            if (failures && guessed) {
              if (auto d = failures->check(filter_client(req), req.received_at); d.limited) {
                return std::optional(http::Rejection::of(RateLimitExceeded{d.retry_after_seconds}));
              }
            }
            out = http::Rejection::of(*refused);
            return out;
          }};
}

http::Guard with_rate_limit(std::shared_ptr<RateLimiter> limiter, http::GuardStage stage) {
  return {stage, [limiter = std::move(limiter)](const http::Request& req) {
            std::optional<http::Rejection> out;
            if (auto d = limiter->check(filter_client(req), req.received_at); d.limited) {
              out = http::Rejection::of(RateLimitExceeded{d.retry_after_seconds});
            }
            return out;
          }};
}

std::optional<http::Response> handle_api_rejection(const http::Rejection& rejection) {
  if (rejection.kind != http::RejectionKind::custom) return std::nullopt;
  const auto& custom = rejection.custom;
  if (const auto* limited = std::any_cast<RateLimitExceeded>(&custom)) {
    nlohmann::json body{{"error", "rate_limit_exceeded"},
                        {"message", "Too many requests. Please slow down."},
                        {"retry_after_seconds", limited->retry_after_seconds}};
    return http::Response::json(body.dump(), 429);
  }
  if (const auto* auth = std::any_cast<ApiAuthError>(&custom)) {
    nlohmann::json body{{"error", "authentication_error"}, {"message", api_auth_error_message(*auth)}};
    return http::Response::json(body.dump(), api_auth_error_status(*auth));
  }
  if (std::any_cast<EnterpriseAdminRequired>(&custom) != nullptr) {
    nlohmann::json body{{"error", "unauthorized"}, {"message", "Valid ENTERPRISE_ADMIN_TOKEN bearer token required"}};
    return http::Response::json(body.dump(), 401);
  }
  if (const auto* partner = std::any_cast<PartnerRateLimitExceeded>(&custom)) {
    nlohmann::json body{{"error", "rate_limit_exceeded"},
                        {"message", "Partner API rate limit exceeded"},
                        {"retry_after_seconds", partner->retry_after_seconds}};
    return http::Response::json(body.dump(), 429);
  }
  return std::nullopt;
}

}  // namespace velta::security
