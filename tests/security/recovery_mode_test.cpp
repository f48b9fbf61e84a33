#include "security/recovery_mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/captured_log.hpp"

namespace velta::security {
namespace {

struct RecoveryCase {
  const char* name;
  bool mode;
  const char* token;  // nullptr: none configured
  bool insecure;
  const char* presented;  // nullptr: no header
  std::uint16_t status;   // 0: authorised
  const char* error;
};

TEST(AuthorizeRecoveryRequest, Table) {
  const RecoveryCase cases[] = {
      {"mode off, right token", false, "s3cret", false, "s3cret", 403, "recovery_mode_off"},
      {"mode off, insecure", false, nullptr, true, nullptr, 403, "recovery_mode_off"},
      {"no token configured", true, nullptr, false, "anything", 403, "recovery_token_required"},
      {"empty token configured", true, "", false, "", 403, "recovery_token_required"},
      {"empty token, insecure switch", true, "", true, nullptr, 0, nullptr},
      {"token and insecure, no header", true, "s3cret", true, nullptr, 401, "invalid_recovery_token"},
      {"trailing blank", true, "s3cret", false, "s3cret ", 401, "invalid_recovery_token"},
      {"other case", true, "s3cret", false, "S3CRET", 401, "invalid_recovery_token"},
      {"prefix", true, "s3cret", false, "s3cre", 401, "invalid_recovery_token"},
      {"right token", true, "s3cret", false, "s3cret", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoverySettings settings;
    settings.recovery_mode = c.mode;
    if (c.token != nullptr) settings.token = c.token;
    settings.allow_insecure = c.insecure;
    std::optional<std::string_view> presented;
    if (c.presented != nullptr) presented = c.presented;
    auto refusal = authorize_recovery_request(settings, presented, "fast_sync.handle_recovery_checkpoint_tip");
    if (c.status == 0) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, c.status);
    const auto body = nlohmann::json::parse(refusal->body);
    EXPECT_EQ(body.at("error"), c.error);
    // Neither token is echoed.
    EXPECT_EQ(refusal->body.find("s3cret"), std::string::npos);
  }
}

TEST(AuthorizeRecoveryRequest, RefusalBodiesAreExact) {
  auto off = authorize_recovery_request({false, std::nullopt, false}, std::nullopt, "a");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->body,
            R"({"error":"recovery_mode_off","message":"Set VELTA_RECOVERY_MODE=1 and restart before using recovery endpoints."})");
  auto no_token = authorize_recovery_request({true, std::nullopt, false}, std::nullopt, "a");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(
      no_token->body,
      R"({"error":"recovery_token_required","message":"Set VELTA_RECOVERY_TOKEN or VELTA_ALLOW_INSECURE_RECOVERY_API=1 for an isolated devnet."})");
  auto wrong = authorize_recovery_request({true, std::string("t"), false}, "u", "a");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->body, R"({"error":"invalid_recovery_token"})");
}

TEST(RecoveryGate, DecidesByModeLogsAndCounts) {
  struct Case {
    bool mode;
    bool allowed;
    const char* line;
    util::log::Level level;
  };
  const Case cases[] = {
      {true, true, "⚠️  [RECOVERY_MODE_ON] allowing commit_pipeline.apply_on_state_root_mismatch (slot=7). This bypasses "
                   "normal consensus safety.",
       util::log::Level::warn},
      {false, false, "🛑 [RECOVERY_MODE_OFF] refusing commit_pipeline.apply_on_state_root_mismatch (slot=7). Set "
                     "VELTA_RECOVERY_MODE=1 and restart to override.",
       util::log::Level::error},
  };
  for (const auto& c : cases) {
    test_support::CapturedLog log;
    const RecoveryGateCounts before = recovery_gate_counts();
    EXPECT_EQ(recovery_gate(c.mode, "commit_pipeline.apply_on_state_root_mismatch", "slot=7"), c.allowed);
    const RecoveryGateCounts after = recovery_gate_counts();
    EXPECT_EQ(after.allowed - before.allowed, c.allowed ? 1u : 0u);
    EXPECT_EQ(after.refused - before.refused, c.allowed ? 0u : 1u);
    EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
  }
}

}  // namespace
}  // namespace velta::security
