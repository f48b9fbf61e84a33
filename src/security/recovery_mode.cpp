#include "security/recovery_mode.hpp"

#include <openssl/crypto.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"

namespace velta::security {
namespace {

ByteView recovery_token_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Equal texts, in time that depends on neither text: both are hashed and the digests compared
// without an early exit, so neither the position of a difference nor the length shows.
bool recovery_tokens_equal(std::string_view presented, std::string_view configured) {
  const Hash32 a = crypto::sha256(recovery_token_bytes(presented));
  const Hash32 b = crypto::sha256(recovery_token_bytes(configured));
  const bool same_digest = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  return same_digest & (presented.size() == configured.size());
}

std::atomic<std::uint64_t> g_recovery_gate_allowed{0};
std::atomic<std::uint64_t> g_recovery_gate_refused{0};

RecoveryRefusal recovery_refusal(std::uint16_t status, const nlohmann::json& body) { return {status, body.dump()}; }

}  // namespace

bool is_recovery_mode() { return util::recovery_mode_active(); }

void recovery_mode_allow(std::string_view action, std::string_view reason) {
  VLOG_WARN(kRecoveryModeLogTarget, "⚠️  [RECOVERY_MODE_ON] allowing {} ({}). This bypasses normal consensus safety.",
            action, reason);
}

void recovery_mode_refuse(std::string_view action, std::string_view reason) {
  VLOG_ERROR(kRecoveryModeLogTarget,
             "🛑 [RECOVERY_MODE_OFF] refusing {} ({}). Set VELTA_RECOVERY_MODE=1 and restart to override.", action,
             reason);
}

bool recovery_gate(std::string_view action, std::string_view reason) {
  return recovery_gate(is_recovery_mode(), action, reason);
}

bool recovery_gate(bool recovery_mode, std::string_view action, std::string_view reason) {
  if (recovery_mode) {
    g_recovery_gate_allowed.fetch_add(1, std::memory_order_relaxed);
    recovery_mode_allow(action, reason);
    return true;
  }
  g_recovery_gate_refused.fetch_add(1, std::memory_order_relaxed);
  recovery_mode_refuse(action, reason);
  return false;
}

RecoveryGateCounts recovery_gate_counts() {
  return {g_recovery_gate_allowed.load(std::memory_order_relaxed), g_recovery_gate_refused.load(std::memory_order_relaxed)};
}

RecoverySettings RecoverySettings::current() {
  RecoverySettings s;
  s.recovery_mode = is_recovery_mode();
  s.token = util::env_text(kRecoveryTokenVar);
  s.allow_insecure = util::env_truthy_exact(kInsecureRecoveryApiVar);
  return s;
}

std::optional<RecoveryRefusal> authorize_recovery_request(std::optional<std::string_view> presented,
                                                          std::string_view action) {
  return authorize_recovery_request(RecoverySettings::current(), presented, action);
}

std::optional<RecoveryRefusal> authorize_recovery_request(const RecoverySettings& settings,
                                                          std::optional<std::string_view> presented,
                                                          std::string_view action) {
  if (!settings.recovery_mode) {
    recovery_mode_refuse(action, "recovery API called while VELTA_RECOVERY_MODE is off");
    return recovery_refusal(403, {{"error", "recovery_mode_off"},
                                  {"message", "Set VELTA_RECOVERY_MODE=1 and restart before using recovery endpoints."}});
  }
  const bool token_configured = settings.token.has_value() && !settings.token->empty();
  if (!token_configured && !settings.allow_insecure) {
    recovery_mode_refuse(action, "VELTA_RECOVERY_TOKEN is not set; refusing unauthenticated recovery API");
    return recovery_refusal(
        403, {{"error", "recovery_token_required"},
              {"message", "Set VELTA_RECOVERY_TOKEN or VELTA_ALLOW_INSECURE_RECOVERY_API=1 for an isolated devnet."}});
  }
  if (token_configured && !(presented && recovery_tokens_equal(*presented, *settings.token))) {
    recovery_mode_refuse(action, "invalid recovery token");
    return recovery_refusal(401, {{"error", "invalid_recovery_token"}});
  }
  recovery_mode_allow(action, "authenticated operator recovery request");
  return std::nullopt;
}

}  // namespace velta::security
