#pragma once
// The API security configuration: security_config.json in the working directory (rate-limit
// classes and API keys), the API_AUTH_ENABLED and API_KEYS overrides, the refusal of known
// placeholder keys, and the two objects built from it: the key store and the limiter of the
// `default` class.
//
// Keys are kept only as SHA-256 digests; a key check hashes the presented key and compares it
// with every stored digest in constant work. API_KEYS carries administrator keys: start-up
// takes it out of the environment (capture_api_keys_env) before any thread exists, so child
// processes never inherit it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/rate_limiter.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::security {

inline constexpr const char* kApiSecurityLogTarget = "velta_blockchain::api_security";
inline constexpr std::string_view kSecurityConfigFile = "security_config.json";
inline constexpr const char* kApiAuthEnabledVar = "API_AUTH_ENABLED";
inline constexpr const char* kApiKeysVar = "API_KEYS";
inline constexpr const char* kStressModeVar = "VELTA_STRESS_MODE";
inline constexpr std::string_view kApiKeyHeader = "x-api-key";

enum class ApiPermission : std::uint8_t { Read, SubmitTransaction, CreateAccount, Admin };
inline constexpr std::array<std::string_view, 4> kApiPermissionNames = {"Read", "SubmitTransaction", "CreateAccount",
                                                                        "Admin"};

struct EndpointRateLimits {
  RateLimiterConfig default_class;  // "default"
  RateLimiterConfig transaction_submit;
  RateLimiterConfig account_create;
  RateLimiterConfig read_only;

  bool operator==(const EndpointRateLimits&) const = default;
};

struct ApiKeyEntry {
  std::string key;
  std::string name;
  std::vector<ApiPermission> permissions;
  bool active = false;

  bool operator==(const ApiKeyEntry&) const = default;
};

struct ApiKeyConfig {
  bool enabled = false;
  std::vector<ApiKeyEntry> keys;

  bool operator==(const ApiKeyConfig&) const = default;
};

struct SecurityConfig {
  EndpointRateLimits rate_limits;
  ApiKeyConfig api_auth;

  bool operator==(const SecurityConfig&) const = default;
};

// The built-in rate-limit classes (default 600+50, transaction_submit 200+50, account_create
// 50+10, read_only 2000+200, each per 60 s). Warns when VELTA_STRESS_MODE is "1": the switch
// is ignored.
EndpointRateLimits check_stress_mode();

// The configuration written when the file is missing: the built-in classes, authentication on,
// no keys.
SecurityConfig default_security_config();

// Strict reading: both keys, all four classes, every member; unknown keys ignored; the
// two-element array form accepted. The error names what is wrong and where.
Result<SecurityConfig> parse_security_config(std::string_view text);
// Pretty-printed with two-space indentation, members in declaration order.
std::string render_security_config(const SecurityConfig& config);

enum class ApiAuthError : std::uint8_t { InvalidKey, KeyDisabled, InsufficientPermissions, MissingKey };
// The reply text of each refusal.
std::string_view api_auth_error_message(ApiAuthError error);
std::uint16_t api_auth_error_status(ApiAuthError error);

class ApiKeyStore {
 public:
  bool enabled() const { return config_.enabled; }
  // The configuration with every key text emptied.
  const ApiKeyConfig& config() const { return config_; }
  std::size_t indexed_keys() const { return index_.size(); }

  // Empty when `presented` may use `required`.
  std::optional<ApiAuthError> check_api_key(std::string_view presented, ApiPermission required) const;
  // The guard of a route: passes everything while authentication is off, refuses a missing
  // header, otherwise check_api_key.
  std::optional<ApiAuthError> require_api_key(std::optional<std::string_view> header, ApiPermission required) const;

 private:
  friend ApiKeyStore build_api_key_store(ApiKeyConfig config);
  struct IndexedKey {
    Hash32 digest;
    ApiKeyEntry entry;  // empty key
  };
  ApiKeyConfig config_;
  std::vector<IndexedKey> index_;
};

// Indexes the active keys by digest (a later entry with the same key replaces an earlier one)
// and empties every key text.
ApiKeyStore build_api_key_store(ApiKeyConfig config);

// What the overrides read from the environment.
struct ApiSecurityEnv {
  std::optional<std::string> api_auth_enabled;
  std::optional<std::string> api_keys;

  // API_AUTH_ENABLED as it is now, and API_KEYS as start-up captured it.
  static ApiSecurityEnv current();
};

// Takes API_KEYS out of the environment into the process-wide slot (wiping the variable's
// text). Only the first call reads; call before any thread starts.
void capture_api_keys_env();
// Replaces the captured value. Tests only.
void set_captured_api_keys_for_testing(std::optional<std::string> keys);

// The final configuration: the file (or the default, written when missing), then the
// environment overrides. An error is the refusal text of the fatal error.
Result<SecurityConfig> resolve_security_config(const std::filesystem::path& file, const ApiSecurityEnv& env);

struct ApiSecurity {
  std::shared_ptr<RateLimiter> limiter;  // the `default` class
  std::shared_ptr<const ApiKeyStore> keys;
};

// resolve_security_config on `file` (the node puts security_config.json in its data directory)
// and the current environment; a refusal ends the process through the fatal-exit path (code 1).
// Spawns the limiter's purge task into `tasks`.
ApiSecurity load_security_config(const std::filesystem::path& file, runtime::TaskGroup& tasks);
// The same objects from a resolved configuration, without the purge task.
ApiSecurity make_api_security(const SecurityConfig& config);

// "🔒 Running in PRODUCTION mode - all dev features disabled" at info level.
void announce_production_mode();

}  // namespace velta::security
