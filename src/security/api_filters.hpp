#pragma once
// The request filters of guarded API routes and the reply of their refusals: with_api_key
// (the "x-api-key" header and a permission), with_rate_limit (a per-client limiter), and
// handle_api_rejection, which answers these refusals and the two of the enterprise API as JSON.

#include <cstdint>
#include <memory>
#include <optional>

#include "http/routes.hpp"
#include "security/api_security.hpp"
#include "security/rate_limiter.hpp"

namespace velta::security {

// Refusals carried by http::Rejection::custom.
struct RateLimitExceeded {
  std::uint64_t retry_after_seconds = 0;
};
struct EnterpriseAdminRequired {};
struct PartnerRateLimitExceeded {
  std::uint64_t retry_after_seconds = 0;
};

// Runs before the body is read. With `failures`, a refusal of a presented key (unknown or
// disabled) counts against the client address there, and a client whose next count would be
// refused gets RateLimitExceeded for any key, the right one included, until its window ends.
http::Guard with_api_key(std::shared_ptr<const ApiKeyStore> store, ApiPermission permission,
                         std::shared_ptr<RateLimiter> failures = nullptr);
// Counts the request for its client address (requests without one share 0.0.0.0) at the
// request's arrival on the serving runtime's clock.
http::Guard with_rate_limit(std::shared_ptr<RateLimiter> limiter, http::GuardStage stage = http::GuardStage::before_body);

// The JSON reply of a refusal of this module or of the enterprise API; empty for any other.
std::optional<http::Response> handle_api_rejection(const http::Rejection& rejection);

}  // namespace velta::security
