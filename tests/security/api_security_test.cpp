#include "security/api_security.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.hpp"

namespace velta::security {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string file_with_keys(bool enabled, const std::string& keys_json) {
  SecurityConfig c = default_security_config();
  c.api_auth.enabled = enabled;
  auto text = render_security_config(c);
  const std::string empty = "\"keys\": []";
  text.replace(text.find(empty), empty.size(), "\"keys\": " + keys_json);
  return text;
}

TEST(SecurityConfigFile, DefaultIsWrittenAndReadBackUnchanged) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "security_config.json";
  auto first = resolve_security_config(file, {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, default_security_config());
  const std::string written = read_all(file);
  EXPECT_NE(written.find("  \"rate_limits\": {\n    \"default\": {\n      \"max_requests\": 600,\n"
                         "      \"window_duration\": {\n        \"secs\": 60,\n        \"nanos\": 0\n      },\n"
                         "      \"burst_allowance\": 50\n    },"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("\"api_auth\": {\n    \"enabled\": true,\n    \"keys\": []\n  }"), std::string::npos);
  auto second = resolve_security_config(file, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_all(file), written);
}

TEST(SecurityConfigFile, StrictReading) {
  const std::string good = render_security_config(default_security_config());
  EXPECT_TRUE(parse_security_config(good));
  // The two-element array form.
  auto pos = good.find("\"api_auth\"");
  ASSERT_NE(pos, std::string::npos);
  const struct {
    const char* name;
    std::string text;
    const char* error;  // start of the error
  } bad[] = {
      {"missing nanos", [&] {
         std::string t = good;
         const std::string n = ",\n        \"nanos\": 0";
         t.erase(t.find(n), n.size());
         return t;
       }(), "missing field `nanos`"},
      {"missing class", R"({"rate_limits":{"default":{"max_requests":1,"window_duration":{"secs":1,"nanos":0},"burst_allowance":1}},"api_auth":{"enabled":true,"keys":[]}})",
       "missing field `transaction_submit`"},
      {"duplicate key", R"({"api_auth":{"enabled":true,"enabled":false,"keys":[]}})", "duplicate field `enabled`"},
      {"unknown permission", file_with_keys(true, R"([{"key":"k","name":"n","permissions":["Root"],"active":true}])"),
       "unknown variant `Root`"},
      {"negative count", R"({"rate_limits":{"default":{"max_requests":-1}}})", "invalid value"},
      {"not json", "{", "EOF"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto parsed = parse_security_config(b.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(b.error), std::string::npos) << parsed.error();
  }
}

TEST(SecurityConfigFile, UnparseableFileRefusesToStart) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "security_config.json";
  write_all(file, "{\"rate_limits\": 1}");
  auto refused = resolve_security_config(file, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Refusing to start with unparseable security config (", 0), 0u) << refused.error();
}

TEST(SecurityConfigEnv, ApiKeysAreTrimmedDeduplicatedAndSwitchAuthOn) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "security_config.json";
  write_all(file, file_with_keys(false, R"([{"key":"k2","name":"file","permissions":["Read"],"active":true}])"));
  auto config = resolve_security_config(file, ApiSecurityEnv{std::nullopt, std::string(" k1 ,,k2,k1")});
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->api_auth.enabled);
  ASSERT_EQ(config->api_auth.keys.size(), 2u);
  EXPECT_EQ(config->api_auth.keys[0].name, "file");
  EXPECT_EQ(config->api_auth.keys[1], (ApiKeyEntry{"k1", "Env Var Key", {ApiPermission::Admin}, true}));

  auto empty = resolve_security_config(file, ApiSecurityEnv{std::nullopt, std::string()});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->api_auth.enabled);
  EXPECT_EQ(empty->api_auth.keys.size(), 1u);
}

TEST(SecurityConfigEnv, AuthEnabledSwitchOnlyTurnsAuthOn) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "security_config.json";
  write_all(file, file_with_keys(false, "[]"));
  for (const char* on : {"TRUE", "True", "1"}) {
    auto c = resolve_security_config(file, ApiSecurityEnv{std::string(on), std::nullopt});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->api_auth.enabled) << on;
  }
  for (const char* off : {"yes", "0", "false"}) {
    auto c = resolve_security_config(file, ApiSecurityEnv{std::string(off), std::nullopt});
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->api_auth.enabled) << off;
  }
}

TEST(SecurityConfigEnv, PlaceholderKeyRefusesOnlyWhenActiveAndAuthOn) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "security_config.json";
  const auto entry = [](const char* key, bool active) {
    return std::string(R"([{"key":")") + key + R"(","name":"ops","permissions":["Read"],"active":)" +
           (active ? "true" : "false") + "}]";
  };
  for (const char* key : {"ChangeMe", "ADMIN", "Rotate-Now-XYZQW", "orbix-panel-pin-7391"}) {
    write_all(file, file_with_keys(true, entry(key, true)));
    auto refused = resolve_security_config(file, {});
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error(),
              "A known placeholder/example admin API key is still active. Rotate it in " + file.string() +
                  " or drop the entry. Refusing to start in release builds; dev builds log a loud warning only.");
  }
  write_all(file, file_with_keys(true, entry("changeme", false)));
  EXPECT_TRUE(resolve_security_config(file, {}));
  write_all(file, file_with_keys(false, entry("changeme", true)));
  EXPECT_TRUE(resolve_security_config(file, {}));
}

ApiKeyStore store_with(bool enabled) {
  return build_api_key_store(ApiKeyConfig{
      enabled,
      {
          {"reader", "r", {ApiPermission::Read}, true},
          {"admin-key", "a", {ApiPermission::Admin}, true},
          {"off-key", "o", {ApiPermission::Admin}, false},
          {"dup", "first", {ApiPermission::Read}, true},
          {"dup", "second", {ApiPermission::SubmitTransaction}, true},
      }});
}

TEST(ApiKeyStore, KeyTable) {
  const auto on = store_with(true);
  const auto off = store_with(false);
  using E = ApiAuthError;
  const struct {
    const char* name;
    const ApiKeyStore* store;
    std::optional<std::string> header;
    ApiPermission needed;
    std::optional<E> outcome;
  } cases[] = {
      {"absent", &on, std::nullopt, ApiPermission::SubmitTransaction, E::MissingKey},
      {"unknown", &on, "nope", ApiPermission::SubmitTransaction, E::InvalidKey},
      {"inactive", &on, "off-key", ApiPermission::Read, E::InvalidKey},
      {"Read on submit", &on, "reader", ApiPermission::SubmitTransaction, E::InsufficientPermissions},
      {"Read on read", &on, "reader", ApiPermission::Read, std::nullopt},
      {"Admin", &on, "admin-key", ApiPermission::CreateAccount, std::nullopt},
      {"later duplicate wins", &on, "dup", ApiPermission::SubmitTransaction, std::nullopt},
      {"auth off, absent", &off, std::nullopt, ApiPermission::SubmitTransaction, std::nullopt},
      {"auth off, wrong", &off, "nope", ApiPermission::SubmitTransaction, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(c.store->require_api_key(header, c.needed), c.outcome);
  }
  EXPECT_EQ(on.indexed_keys(), 3u);
  for (const auto& e : on.config().keys) EXPECT_TRUE(e.key.empty());
  const auto none = build_api_key_store(ApiKeyConfig{true, {}});
  EXPECT_EQ(none.require_api_key("x", ApiPermission::Read), E::InvalidKey);
  EXPECT_EQ(none.require_api_key(std::nullopt, ApiPermission::Read), E::MissingKey);
}

TEST(ApiAuthError, RepliesPerKind) {
  EXPECT_EQ(api_auth_error_status(ApiAuthError::InvalidKey), 401);
  EXPECT_EQ(api_auth_error_status(ApiAuthError::MissingKey), 401);
  EXPECT_EQ(api_auth_error_status(ApiAuthError::KeyDisabled), 403);
  EXPECT_EQ(api_auth_error_status(ApiAuthError::InsufficientPermissions), 403);
  EXPECT_EQ(api_auth_error_message(ApiAuthError::KeyDisabled), "API key has been disabled");
}

}  // namespace
}  // namespace velta::security

namespace velta::security {
namespace {

TEST(ApiKeysCapture, TakesTheVariableOutOfTheEnvironmentOnce) {
  ::setenv(kApiKeysVar, "k1,k2", 1);
  capture_api_keys_env();
  EXPECT_EQ(std::getenv(kApiKeysVar), nullptr);  // children do not inherit it
  ::setenv(kApiKeysVar, "later", 1);
  capture_api_keys_env();  // only the first call reads
  EXPECT_EQ(ApiSecurityEnv::current().api_keys, "k1,k2");
  ::unsetenv(kApiKeysVar);
}

}  // namespace
}  // namespace velta::security
