#include "node/production_profile.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <string_view>

#include "node/config_checks.hpp"
#include "node/env_switches.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "node/log_target.hpp"

namespace velta::node {
namespace {

struct SwitchRow {
  const char* name;
  const char* description;
};

constexpr std::array<SwitchRow, 11> kSwitchRows = {{
    {"VELTA_ALLOW_HEADER_ONLY_VOTES", "Allows voting on incomplete block proposals"},
    {"VELTA_ALLOW_UNSAFE_REACHABILITY", "Bypasses reachability safety checks for validators"},
    {"ALLOW_UNSAFE_GAP_SYNC_TRUST", "Allows gap sync without state_root validation"},
    {"VELTA_ALLOW_UNSAFE_DEEP_REORG_OVERRIDE", "Permits deep reorganization without safety gates"},
    {"DEV_ALLOW_STAKE_OVERRIDE", "Allows leaders without meeting stake threshold"},
    {"FORCE_LEADER", "Forces validator to be leader regardless of schedule"},
    {"VELTA_ENABLE_UNSAFE_LEADER_BYPASS", "Bypasses leader safety checks"},
    {"VELTA_ALLOW_STUCK_BACKLOG_PRODUCTION", "Allows a stale validator to produce while canonical catch-up is stuck"},
    {"ALLOW_DEGRADED_PRODUCTION", "Allows an isolated validator to produce without validator peers"},
    {"VELTA_DISABLE_AUTH", "Disables all API authentication"},
    {"VELTA_ALLOW_UNENCRYPTED_PEERS", "Allows connections to unencrypted peers"},
}};

constexpr SwitchRow kGateOffRow = {"REQUIRE_PARENT_ATTESTATION", "Disables the parent-attestation safety gate"};

struct LimitRow {
  const char* name;
  std::uint64_t safe_max;
  const char* description;
};

constexpr std::array<LimitRow, 3> kLimitRows = {{
    {"MAX_FINALIZATION_LAG", 4096, "Allows a validator to extend a chain far beyond verified finality"},
    {"PARENT_ATTESTATION_OPTIMISTIC_WINDOW", 128, "Allows production too far beyond an attested parent"},
    {"PARENT_ATTESTATION_OPTIMISTIC_MAX_WINDOW", 128, "Raises the maximum unattested-parent production window"},
}};

constexpr std::array<const char*, 4> kValidatorKeyVars = {"VALIDATOR_IDENTITY", "VELTA_VALIDATOR_MODE",
                                                          "STAKING_KEYPAIR_PATH", "VALIDATOR_KEYPAIR_PATH"};

bool names_validator(std::string_view role) { return normalize_node_type(role) == "validator"; }

}  // namespace

std::vector<UnsafeOverride> unsafe_override_table() {
  std::vector<UnsafeOverride> out;
  for (const auto& row : kSwitchRows) {
    auto value = util::env_text(row.name);
    if (value && util::is_truthy_env_text(*value)) out.push_back({row.name, row.description, *value});
  }
  if (auto value = util::env_text(kGateOffRow.name); value && is_gate_off_text(*value)) {
    out.push_back({kGateOffRow.name, kGateOffRow.description, *value});
  }
  for (const auto& row : kLimitRows) {
    auto value = util::env_text(row.name);
    if (!value) continue;
    auto number = util::parse_unsigned_u64(*value);
    if (number && *number > row.safe_max) {
      out.push_back({row.name, fmt::format("{} (safe maximum {})", row.description, row.safe_max), *value});
    }
  }
  return out;
}

bool is_validator_node(const RoleSources& sources) {
  // Whatever spelling or source: a role that any part of the node would take as
  // "validator" counts here.
  if (auto node_type = util::node_type(); node_type && names_validator(*node_type)) return true;
  for (const char* name : kValidatorKeyVars) {
    if (util::env_text(name)) return true;
  }
  if (sources.node_type_option && names_validator(*sources.node_type_option)) return true;
  if (sources.config && effective_node_role(*sources.config) == "validator") return true;
  return false;
}

GateOutcome evaluate_production_profile(const RoleSources& sources) {
  GateOutcome outcome;
  auto overrides = unsafe_override_table();
  if (overrides.empty()) return outcome;

  if (is_validator_node(sources)) {
    std::string text = fmt::format(
        "🚨 PRODUCTION SAFETY VIOLATION: {} unsafe environment override(s) detected on validator node:\n",
        overrides.size());
    for (std::size_t i = 0; i < overrides.size(); ++i) {
      const auto& o = overrides[i];
      text += fmt::format("  {}. {} = {} ({})\n", i + 1, o.name, o.value, o.description);
    }
    text +=
        "\n"
        "⛔ REFUSING TO START: Unsafe overrides are only permitted on non-validator test nodes.\n"
        "For debugging/testing on a dedicated non-validator node, set:\n"
        "export VELTA_ALLOW_UNSAFE_OVERRIDES=1\n"
        "Then set your unsafe override variables.\n";
    outcome.refusal = std::move(text);
    return outcome;
  }

  auto ack = util::env_text("VELTA_ALLOW_UNSAFE_OVERRIDES");
  if (ack && is_unsafe_ack_text(*ack)) {
    outcome.warnings.push_back(fmt::format(
        "⚠️  [DEBUG MODE] Running with {} unsafe override(s) on non-validator node (VELTA_ALLOW_UNSAFE_OVERRIDES=1).",
        overrides.size()));
    return outcome;
  }
  outcome.warnings.push_back(fmt::format(
      "⚠️  [SECURITY] {} unsafe override(s) detected on non-validator node without explicit acknowledgment.",
      overrides.size()));
  for (const auto& o : overrides) outcome.warnings.push_back(fmt::format("   - {} ({})", o.name, o.description));
  outcome.warnings.emplace_back("   Set VELTA_ALLOW_UNSAFE_OVERRIDES=1 to acknowledge and continue.");
  return outcome;
}

Status enforce_production_profile(const RoleSources& sources) {
  GateOutcome outcome = evaluate_production_profile(sources);
  if (outcome.refusal) return Err(std::move(*outcome.refusal));
  for (const auto& line : outcome.warnings) VLOG_WARN(kLogTarget, "{}", line);
  return {};
}

std::string unsafe_override_report_line(const RoleSources& sources) {
  auto overrides = unsafe_override_table();
  bool validator = is_validator_node(sources);
  if (overrides.empty()) return "✅ [PRODUCTION] No unsafe overrides detected. Production safety enforced.";
  return fmt::format("⚠️  [PRODUCTION] {} unsafe override(s) active on {} node", overrides.size(),
                     validator ? "VALIDATOR" : "non-validator");
}

void report_unsafe_overrides(const RoleSources& sources) {
  VLOG_INFO(kLogTarget, "{}", unsafe_override_report_line(sources));
}

}  // namespace velta::node
