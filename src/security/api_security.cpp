#include "security/api_security.hpp"

#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "crypto/secret.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "runtime/task_group.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::security {
namespace {

using json::JResult;
using json::JStatus;
using json::Presence;
using json::Reader;
using json::RecordTable;

constexpr Presence kSecRequired = Presence::Required;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Known example keys that must never guard a live node, compared ignoring ASCII case.
constexpr std::array<std::string_view, 4> kPlaceholderApiKeys = {"rotate-now-xyzqw", "orbix-panel-pin-7391", "admin",
                                                                 "changeme"};

constexpr RateLimiterConfig rate_class(std::uint32_t max_requests, std::uint32_t burst) {
  return RateLimiterConfig{max_requests, WindowDuration{60, 0}, burst};
}

// ---- reading ---------------------------------------------------------------------------

template <class Rec, auto M, auto Read>
JStatus sec_set(Reader& r, Rec& rec) {
  return json::assign(rec.*M, Read(r));
}

JResult<std::uint64_t> sec_u64(Reader& r) { return json::read_u64(r); }
JResult<std::uint32_t> sec_u32(Reader& r) { return json::read_u32(r); }
JResult<bool> sec_bool(Reader& r) { return json::read_bool(r); }
JResult<std::string> sec_text(Reader& r) { return json::read_text(r); }

const RecordTable<WindowDuration, 2> kWindowDurationTable{
    "Duration",
    {{
        {"secs", kSecRequired, sec_set<WindowDuration, &WindowDuration::secs, sec_u64>, nullptr},
        {"nanos", kSecRequired, sec_set<WindowDuration, &WindowDuration::nanos, sec_u32>, nullptr},
    }}};

// Whole seconds in `nanos` are carried into `secs`; a carry past the largest count is an error.
JResult<WindowDuration> sec_window(Reader& r) {
  auto d = json::read_record(r, kWindowDurationTable);
  if (!d) return d;
  const std::uint64_t carry = d->nanos / kNanosPerSecond;
  if (d->secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return Err(r.error("overflow deserializing Duration"));
  }
  d->secs += carry;
  d->nanos %= kNanosPerSecond;
  return d;
}

const RecordTable<RateLimiterConfig, 3> kRateLimiterConfigTable{
    "RateLimiterConfig",
    {{
        {"max_requests", kSecRequired, sec_set<RateLimiterConfig, &RateLimiterConfig::max_requests, sec_u32>, nullptr},
        {"window_duration", kSecRequired,
         sec_set<RateLimiterConfig, &RateLimiterConfig::window_duration, sec_window>, nullptr},
        {"burst_allowance", kSecRequired, sec_set<RateLimiterConfig, &RateLimiterConfig::burst_allowance, sec_u32>,
         nullptr},
    }}};
JResult<RateLimiterConfig> sec_rate_class(Reader& r) { return json::read_record(r, kRateLimiterConfigTable); }

const RecordTable<EndpointRateLimits, 4> kEndpointRateLimitsTable{
    "EndpointRateLimits",
    {{
        {"default", kSecRequired, sec_set<EndpointRateLimits, &EndpointRateLimits::default_class, sec_rate_class>,
         nullptr},
        {"transaction_submit", kSecRequired,
         sec_set<EndpointRateLimits, &EndpointRateLimits::transaction_submit, sec_rate_class>, nullptr},
        {"account_create", kSecRequired,
         sec_set<EndpointRateLimits, &EndpointRateLimits::account_create, sec_rate_class>, nullptr},
        {"read_only", kSecRequired, sec_set<EndpointRateLimits, &EndpointRateLimits::read_only, sec_rate_class>,
         nullptr},
    }}};
JResult<EndpointRateLimits> sec_rate_limits(Reader& r) { return json::read_record(r, kEndpointRateLimitsTable); }

JResult<ApiPermission> sec_permission(Reader& r) {
  auto index = json::read_enum(r, kApiPermissionNames, "ApiPermission");
  if (!index) return Err(std::move(index.error()));
  return static_cast<ApiPermission>(*index);
}
JResult<std::vector<ApiPermission>> sec_permissions(Reader& r) { return json::read_list(r, sec_permission); }

const RecordTable<ApiKeyEntry, 4> kApiKeyEntryTable{
    "ApiKeyEntry",
    {{
        {"key", kSecRequired, sec_set<ApiKeyEntry, &ApiKeyEntry::key, sec_text>, nullptr},
        {"name", kSecRequired, sec_set<ApiKeyEntry, &ApiKeyEntry::name, sec_text>, nullptr},
        {"permissions", kSecRequired, sec_set<ApiKeyEntry, &ApiKeyEntry::permissions, sec_permissions>, nullptr},
        {"active", kSecRequired, sec_set<ApiKeyEntry, &ApiKeyEntry::active, sec_bool>, nullptr},
    }}};
JResult<ApiKeyEntry> sec_key_entry(Reader& r) { return json::read_record(r, kApiKeyEntryTable); }
JResult<std::vector<ApiKeyEntry>> sec_key_entries(Reader& r) { return json::read_list(r, sec_key_entry); }

const RecordTable<ApiKeyConfig, 2> kApiKeyConfigTable{
    "ApiKeyConfig",
    {{
        {"enabled", kSecRequired, sec_set<ApiKeyConfig, &ApiKeyConfig::enabled, sec_bool>, nullptr},
        {"keys", kSecRequired, sec_set<ApiKeyConfig, &ApiKeyConfig::keys, sec_key_entries>, nullptr},
    }}};
JResult<ApiKeyConfig> sec_api_auth(Reader& r) { return json::read_record(r, kApiKeyConfigTable); }

const RecordTable<SecurityConfig, 2> kSecurityConfigTable{
    "SecurityConfig",
    {{
        {"rate_limits", kSecRequired, sec_set<SecurityConfig, &SecurityConfig::rate_limits, sec_rate_limits>, nullptr},
        {"api_auth", kSecRequired, sec_set<SecurityConfig, &SecurityConfig::api_auth, sec_api_auth>, nullptr},
    }}};

// ---- writing ---------------------------------------------------------------------------

nlohmann::ordered_json rate_class_json(const RateLimiterConfig& c) {
  nlohmann::ordered_json window;
  window["secs"] = c.window_duration.secs;
  window["nanos"] = c.window_duration.nanos;
  nlohmann::ordered_json out;
  out["max_requests"] = c.max_requests;
  out["window_duration"] = std::move(window);
  out["burst_allowance"] = c.burst_allowance;
  return out;
}

// ---- API_KEYS slot ---------------------------------------------------------------------

struct CapturedApiKeys {
  std::mutex mutex;
  bool captured = false;
  std::optional<std::string> value;

  void replace(std::optional<std::string> next) {
    if (value) crypto::secure_wipe(value->data(), value->size());
    value = std::move(next);
  }
};

CapturedApiKeys& captured_api_keys() {
  static CapturedApiKeys slot;
  return slot;
}

// ---- environment overrides ---------------------------------------------------------------

bool api_auth_forced(const std::optional<std::string>& value) {
  if (!value) return false;
  return *value == "1" || util::equals_ignore_ascii_case(*value, "true");
}

void apply_env_overrides(SecurityConfig& config, const ApiSecurityEnv& env) {
  if (api_auth_forced(env.api_auth_enabled)) {
    config.api_auth.enabled = true;
    VLOG_INFO(kApiSecurityLogTarget, "🛡️ API Auth FORCED ENABLED via environment variable");
  }
  if (!env.api_keys) return;
  std::vector<std::string_view> pieces;
  std::string_view rest = *env.api_keys;
  for (;;) {
    const auto comma = rest.find(',');
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  VLOG_INFO(kApiSecurityLogTarget, "🔑 Loading {} API keys from environment variable", pieces.size());
  auto& keys = config.api_auth.keys;
  for (std::string_view piece : pieces) {
    const std::string_view key = util::trim_white_space(piece);
    if (key.empty()) continue;
    const bool known = std::any_of(keys.begin(), keys.end(), [&](const ApiKeyEntry& e) { return e.key == key; });
    if (known) continue;
    keys.push_back(ApiKeyEntry{std::string(key), "Env Var Key", {ApiPermission::Admin}, true});
  }
  if (!config.api_auth.enabled) {
    VLOG_INFO(kApiSecurityLogTarget, "🛡️ Enabling API Auth because keys were provided via environment");
    config.api_auth.enabled = true;
  }
}

bool is_placeholder_key(std::string_view key) {
  return std::any_of(kPlaceholderApiKeys.begin(), kPlaceholderApiKeys.end(),
                     [&](std::string_view p) { return util::equals_ignore_ascii_case(key, p); });
}

Result<std::string> read_security_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err(std::error_code(errno, std::generic_category()).message());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Err(std::string("read error"));
  return text.str();
}

Status write_security_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Err(std::error_code(errno, std::generic_category()).message());
  out << text;
  out.flush();
  if (!out) return Err(std::string("write error"));
  return {};
}

}  // namespace

// ---- defaults, reading and writing ------------------------------------------------------

EndpointRateLimits check_stress_mode() {
  if (auto mode = util::env_text(kStressModeVar); mode && *mode == "1") {
    VLOG_WARN(kApiSecurityLogTarget,
              "[SECURITY] VELTA_STRESS_MODE=1 is IGNORED in production release builds. Rebuild with --features "
              "stress-mode-release to explicitly opt in.");
  }
  return EndpointRateLimits{rate_class(600, 50), rate_class(200, 50), rate_class(50, 10), rate_class(2000, 200)};
}

SecurityConfig default_security_config() { return SecurityConfig{check_stress_mode(), ApiKeyConfig{true, {}}}; }

Result<SecurityConfig> parse_security_config(std::string_view text) {
  auto parsed = json::read_whole_text(text, [](Reader& r) { return json::read_record(r, kSecurityConfigTable); });
  if (!parsed) return Err(parsed.error().to_string());
  return std::move(*parsed);
}

std::string render_security_config(const SecurityConfig& config) {
  nlohmann::ordered_json limits;
  limits["default"] = rate_class_json(config.rate_limits.default_class);
  limits["transaction_submit"] = rate_class_json(config.rate_limits.transaction_submit);
  limits["account_create"] = rate_class_json(config.rate_limits.account_create);
  limits["read_only"] = rate_class_json(config.rate_limits.read_only);
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& e : config.api_auth.keys) {
    nlohmann::ordered_json entry;
    entry["key"] = e.key;
    entry["name"] = e.name;
    nlohmann::ordered_json permissions = nlohmann::ordered_json::array();
    for (auto p : e.permissions) permissions.push_back(kApiPermissionNames[static_cast<std::size_t>(p)]);
    entry["permissions"] = std::move(permissions);
    entry["active"] = e.active;
    keys.push_back(std::move(entry));
  }
  nlohmann::ordered_json auth;
  auth["enabled"] = config.api_auth.enabled;
  auth["keys"] = std::move(keys);
  nlohmann::ordered_json doc;
  doc["rate_limits"] = std::move(limits);
  doc["api_auth"] = std::move(auth);
  return doc.dump(2);
}

// ---- key store ---------------------------------------------------------------------------

std::string_view api_auth_error_message(ApiAuthError error) {
  switch (error) {
    case ApiAuthError::InvalidKey: return "Invalid API key";
    case ApiAuthError::KeyDisabled: return "API key has been disabled";
    case ApiAuthError::InsufficientPermissions: return "Insufficient permissions";
    case ApiAuthError::MissingKey: return "API key required";
  }
  return "API key required";
}

std::uint16_t api_auth_error_status(ApiAuthError error) {
  return error == ApiAuthError::KeyDisabled || error == ApiAuthError::InsufficientPermissions ? 403 : 401;
}

ApiKeyStore build_api_key_store(ApiKeyConfig config) {
  ApiKeyStore store;
  const bool any_active = std::any_of(config.keys.begin(), config.keys.end(), [](const auto& e) { return e.active; });
  if (config.enabled && !any_active) {
    VLOG_WARN(kApiSecurityLogTarget,
              "⚠️  [SECURITY] API auth is ENABLED but no active keys are configured. All authenticated requests will "
              "be REJECTED. Add keys via API_KEYS env var or security_config.json.");
  }
  for (auto& e : config.keys) {
    if (e.active) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(e.key.data());
      const Hash32 digest = crypto::sha256(ByteView(bytes, e.key.size()));
      ApiKeyEntry copy{{}, e.name, e.permissions, true};
      auto same = std::find_if(store.index_.begin(), store.index_.end(),
                               [&](const auto& k) { return k.digest == digest; });
      if (same != store.index_.end()) {
        same->entry = std::move(copy);
      } else {
        store.index_.push_back({digest, std::move(copy)});
      }
    }
    crypto::secure_wipe(e.key.data(), e.key.size());
    e.key.clear();
  }
  store.config_ = std::move(config);
  return store;
}

std::optional<ApiAuthError> ApiKeyStore::check_api_key(std::string_view presented, ApiPermission required) const {
  if (!config_.enabled) return std::nullopt;
  if (index_.empty()) return ApiAuthError::InvalidKey;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(presented.data());
  const Hash32 digest = crypto::sha256(ByteView(bytes, presented.size()));
  // Every entry is compared in full; the match is remembered without a branch on the bytes.
  const IndexedKey* match = nullptr;
  for (const auto& k : index_) {
    const int differs = CRYPTO_memcmp(k.digest.data(), digest.data(), digest.size());
    const auto take = static_cast<std::uintptr_t>(0) - static_cast<std::uintptr_t>(differs == 0);
    match = reinterpret_cast<const IndexedKey*>((reinterpret_cast<std::uintptr_t>(&k) & take) |
                                                (reinterpret_cast<std::uintptr_t>(match) & ~take));
  }
  if (match == nullptr) return ApiAuthError::InvalidKey;
  if (!match->entry.active) return ApiAuthError::KeyDisabled;
  const auto& perms = match->entry.permissions;
  const bool allowed = std::any_of(perms.begin(), perms.end(),
                                   [&](ApiPermission p) { return p == ApiPermission::Admin || p == required; });
  if (!allowed) return ApiAuthError::InsufficientPermissions;
  return std::nullopt;
}

std::optional<ApiAuthError> ApiKeyStore::require_api_key(std::optional<std::string_view> header,
                                                         ApiPermission required) const {
  if (!config_.enabled) return std::nullopt;
  if (!header) return ApiAuthError::MissingKey;
  return check_api_key(*header, required);
}

// ---- environment -------------------------------------------------------------------------

void capture_api_keys_env() {
  auto& slot = captured_api_keys();
  std::lock_guard lock(slot.mutex);
  if (slot.captured) return;
  std::optional<std::string> value = util::env_text(kApiKeysVar);
  if (char* raw = std::getenv(kApiKeysVar)) crypto::secure_wipe(raw, std::strlen(raw));
  ::unsetenv(kApiKeysVar);
  slot.replace(std::move(value));
  slot.captured = true;
}

void set_captured_api_keys_for_testing(std::optional<std::string> keys) {
  auto& slot = captured_api_keys();
  std::lock_guard lock(slot.mutex);
  slot.replace(std::move(keys));
  slot.captured = true;
}

ApiSecurityEnv ApiSecurityEnv::current() {
  capture_api_keys_env();
  ApiSecurityEnv env;
  env.api_auth_enabled = util::env_text(kApiAuthEnabledVar);
  auto& slot = captured_api_keys();
  std::lock_guard lock(slot.mutex);
  env.api_keys = slot.value;
  return env;
}

// ---- loading -----------------------------------------------------------------------------

Result<SecurityConfig> resolve_security_config(const std::filesystem::path& file, const ApiSecurityEnv& env) {
  const std::string name = file.string();
  SecurityConfig config;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    VLOG_WARN(kApiSecurityLogTarget, "⚠️ No {} found. Generating default config (auth enabled, no keys).", name);
    config = default_security_config();
    if (auto st = write_security_file(file, render_security_config(config)); !st) {
      VLOG_ERROR(kApiSecurityLogTarget, "Failed to write default config: {}", st.error());
    } else {
      VLOG_INFO(kApiSecurityLogTarget, "Created default security config at {}", name);
    }
  } else {
    VLOG_INFO(kApiSecurityLogTarget, "🔐 Loading security configuration from {}", name);
    auto text = read_security_file(file);
    if (!text) {
      VLOG_ERROR(kApiSecurityLogTarget, "❌ FATAL: Failed to read {}: {}.", name, text.error());
      return Err(fmt::format("Refusing to start: cannot read security config ({}). Check file permissions on {}.",
                             text.error(), name));
    }
    auto parsed = parse_security_config(*text);
    if (!parsed) {
      VLOG_ERROR(kApiSecurityLogTarget, "❌ FATAL: Failed to parse {}: {}. Fix the file or delete it to regenerate defaults.",
                 name, parsed.error());
      return Err(fmt::format(
          "Refusing to start with unparseable security config ({}). Fix {} or remove it to auto-generate a safe "
          "default.",
          parsed.error(), name));
    }
    config = std::move(*parsed);
  }
  apply_env_overrides(config, env);
  if (config.api_auth.enabled) {
    VLOG_INFO(kApiSecurityLogTarget, "🔒 API Authentication ENABLED. {} keys loaded.", config.api_auth.keys.size());
    const auto& keys = config.api_auth.keys;
    const bool placeholder = std::any_of(keys.begin(), keys.end(),
                                         [](const ApiKeyEntry& e) { return e.active && is_placeholder_key(e.key); });
    if (placeholder) {
      const std::string text = fmt::format(
          "A known placeholder/example admin API key is still active. Rotate it in {} or drop the entry. Refusing to "
          "start in release builds; dev builds log a loud warning only.",
          name);
      VLOG_ERROR(kApiSecurityLogTarget, "🚨 [SECURITY] {}", text);
      return Err(text);
    }
  } else {
    VLOG_WARN(kApiSecurityLogTarget,
              "⚠️ API Authentication is DISABLED. Set 'api_auth.enabled' to true in {} to secure this node.", name);
  }
  return config;
}

ApiSecurity make_api_security(const SecurityConfig& config) {
  ApiSecurity out;
  out.limiter = std::make_shared<RateLimiter>(config.rate_limits.default_class);
  out.keys = std::make_shared<const ApiKeyStore>(build_api_key_store(config.api_auth));
  return out;
}

ApiSecurity load_security_config(const std::filesystem::path& file, runtime::TaskGroup& tasks) {
  auto config = resolve_security_config(file, ApiSecurityEnv::current());
  if (!config) util::fatal_error("api_security", config.error(), 1);
  ApiSecurity out = make_api_security(*config);
  for (auto& e : config->api_auth.keys) crypto::secure_wipe(e.key.data(), e.key.size());
  tasks.try_spawn(rate_limiter_purge_task(out.limiter));
  return out;
}

void announce_production_mode() {
  VLOG_INFO(kApiSecurityLogTarget, "🔒 Running in PRODUCTION mode - all dev features disabled");
}

}  // namespace velta::security
