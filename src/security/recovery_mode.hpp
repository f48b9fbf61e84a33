#pragma once
// Recovery mode: the operator's start-time switch for actions that can break the chain's
// safety guarantees, the gate those actions pass through, and the authorisation of the
// operator recovery HTTP routes.
//
// Recovery mode is on when VELTA_RECOVERY_MODE is exactly "1", "true", "TRUE", "yes" or "YES";
// it is read once and fixed for the life of the process. The recovery routes also need the
// shared token of VELTA_RECOVERY_TOKEN (read at every request; unset or empty: none), unless
// no token is configured and VELTA_ALLOW_INSECURE_RECOVERY_API allows the routes without one.
// Neither token is ever logged or echoed; the two are compared in constant time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::security {

inline constexpr const char* kRecoveryModeLogTarget = "velta_blockchain::recovery_mode";
inline constexpr const char* kRecoveryTokenVar = "VELTA_RECOVERY_TOKEN";
inline constexpr const char* kInsecureRecoveryApiVar = "VELTA_ALLOW_INSECURE_RECOVERY_API";
inline constexpr std::string_view kRecoveryTokenHeader = "x-velta-recovery-token";

bool is_recovery_mode();

// True when the node is in recovery mode; logs the allow or the refuse line and counts it.
bool recovery_gate(std::string_view action, std::string_view reason);
// The same decision for a given mode (the form above passes is_recovery_mode()).
bool recovery_gate(bool recovery_mode, std::string_view action, std::string_view reason);

// Decisions of the gate since the process started.
struct RecoveryGateCounts {
  std::uint64_t allowed = 0;
  std::uint64_t refused = 0;
};
RecoveryGateCounts recovery_gate_counts();
void recovery_mode_allow(std::string_view action, std::string_view reason);
void recovery_mode_refuse(std::string_view action, std::string_view reason);

// The refusal of a recovery request: the HTTP status and the JSON body to send.
struct RecoveryRefusal {
  std::uint16_t status = 0;
  std::string body;

  bool operator==(const RecoveryRefusal&) const = default;
};

// What the authorisation reads from the process and its environment.
struct RecoverySettings {
  bool recovery_mode = false;
  std::optional<std::string> token;  // empty text counts as none
  bool allow_insecure = false;

  // Recovery mode as fixed for the process; token and switch as they are now.
  static RecoverySettings current();
};

// Empty when the request may proceed (the allow line is logged); otherwise the reply.
std::optional<RecoveryRefusal> authorize_recovery_request(std::optional<std::string_view> presented,
                                                          std::string_view action);
std::optional<RecoveryRefusal> authorize_recovery_request(const RecoverySettings& settings,
                                                          std::optional<std::string_view> presented,
                                                          std::string_view action);

}  // namespace velta::security
