#include "node/production_profile.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"

namespace velta::node {
namespace {

using velta::test_support::ScopedEnv;

// Every variable the gate reads, cleared so the host environment cannot leak in.
const char* const kGateVars[] = {
    "VELTA_ALLOW_HEADER_ONLY_VOTES", "VELTA_ALLOW_UNSAFE_REACHABILITY", "ALLOW_UNSAFE_GAP_SYNC_TRUST",
    "VELTA_ALLOW_UNSAFE_DEEP_REORG_OVERRIDE", "DEV_ALLOW_STAKE_OVERRIDE", "FORCE_LEADER",
    "VELTA_ENABLE_UNSAFE_LEADER_BYPASS", "VELTA_ALLOW_STUCK_BACKLOG_PRODUCTION", "ALLOW_DEGRADED_PRODUCTION",
    "VELTA_DISABLE_AUTH", "VELTA_ALLOW_UNENCRYPTED_PEERS", "REQUIRE_PARENT_ATTESTATION", "MAX_FINALIZATION_LAG",
    "PARENT_ATTESTATION_OPTIMISTIC_WINDOW", "PARENT_ATTESTATION_OPTIMISTIC_MAX_WINDOW", "NODE_TYPE",
    "VALIDATOR_IDENTITY", "VELTA_VALIDATOR_MODE", "STAKING_KEYPAIR_PATH", "VALIDATOR_KEYPAIR_PATH",
    "VELTA_ALLOW_UNSAFE_OVERRIDES",
};

class UnsafeOverrideGate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kGateVars) env_.unset(name);
  }
  ScopedEnv env_;
};

TEST_F(UnsafeOverrideGate, OverrideTable) {
  struct Case {
    const char* name;
    const char* value;
    bool counts;
  };
  const Case cases[] = {
      {"FORCE_LEADER", "1", true},          {"FORCE_LEADER", "true", true},   {"FORCE_LEADER", "TRUE", true},
      {"FORCE_LEADER", "yes", true},        {"FORCE_LEADER", "YES", true},    {"FORCE_LEADER", "True", false},
      {"FORCE_LEADER", "On", false},        {"FORCE_LEADER", "2", false},     {"FORCE_LEADER", " 1", false},
      {"VELTA_DISABLE_AUTH", "1", true},    {"REQUIRE_PARENT_ATTESTATION", " OFF ", true},
      {"REQUIRE_PARENT_ATTESTATION", "False", true},                          {"REQUIRE_PARENT_ATTESTATION", "no", true},
      {"REQUIRE_PARENT_ATTESTATION", "0", true},                              {"REQUIRE_PARENT_ATTESTATION", "1", false},
      {"MAX_FINALIZATION_LAG", "4096", false},                                {"MAX_FINALIZATION_LAG", "4097", true},
      {"MAX_FINALIZATION_LAG", "+5000", true},                                {"MAX_FINALIZATION_LAG", "5000 ", false},
      {"MAX_FINALIZATION_LAG", "99999999999999999999", false},                {"PARENT_ATTESTATION_OPTIMISTIC_WINDOW", "129", true},
      {"PARENT_ATTESTATION_OPTIMISTIC_MAX_WINDOW", "128", false},
  };
  for (const auto& c : cases) {
    ScopedEnv one{{c.name, c.value}};
    auto table = unsafe_override_table();
    ASSERT_EQ(table.size(), c.counts ? 1u : 0u) << c.name << "=" << c.value;
    if (c.counts) {
      EXPECT_EQ(table[0].name, c.name);
      EXPECT_EQ(table[0].value, c.value);  // recorded as found, blanks kept
    }
  }
}

TEST_F(UnsafeOverrideGate, TableOrderAndDescriptions) {
  ScopedEnv vars{{"MAX_FINALIZATION_LAG", "4097"}, {"REQUIRE_PARENT_ATTESTATION", "off"}, {"FORCE_LEADER", "1"},
                {"VELTA_ALLOW_HEADER_ONLY_VOTES", "yes"}};
  auto table = unsafe_override_table();
  EXPECT_EQ(table, (std::vector<UnsafeOverride>{
                       {"VELTA_ALLOW_HEADER_ONLY_VOTES", "Allows voting on incomplete block proposals", "yes"},
                       {"FORCE_LEADER", "Forces validator to be leader regardless of schedule", "1"},
                       {"REQUIRE_PARENT_ATTESTATION", "Disables the parent-attestation safety gate", "off"},
                       {"MAX_FINALIZATION_LAG",
                        "Allows a validator to extend a chain far beyond verified finality (safe maximum 4096)", "4097"},
                   }));
}

TEST_F(UnsafeOverrideGate, ValidatorRefusedEvenWhenAcknowledged) {
  ScopedEnv vars{{"NODE_TYPE", "Validator"}, {"FORCE_LEADER", "1"}, {"VELTA_ALLOW_UNSAFE_OVERRIDES", "1"}};
  auto status = enforce_production_profile();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "🚨 PRODUCTION SAFETY VIOLATION: 1 unsafe environment override(s) detected on validator node:\n"
            "  1. FORCE_LEADER = 1 (Forces validator to be leader regardless of schedule)\n"
            "\n"
            "⛔ REFUSING TO START: Unsafe overrides are only permitted on non-validator test nodes.\n"
            "For debugging/testing on a dedicated non-validator node, set:\n"
            "export VELTA_ALLOW_UNSAFE_OVERRIDES=1\n"
            "Then set your unsafe override variables.\n");
  EXPECT_EQ(unsafe_override_report_line(), "⚠️  [PRODUCTION] 1 unsafe override(s) active on VALIDATOR node");
}

TEST_F(UnsafeOverrideGate, NumberingFollowsTable) {
  ScopedEnv vars{{"VALIDATOR_KEYPAIR_PATH", ""}, {"VELTA_DISABLE_AUTH", "1"}, {"FORCE_LEADER", "1"}};
  auto outcome = evaluate_production_profile();
  ASSERT_TRUE(outcome.refusal);
  EXPECT_NE(outcome.refusal->find("2 unsafe environment override(s)"), std::string::npos);
  auto first = outcome.refusal->find("  1. FORCE_LEADER = 1");
  auto second = outcome.refusal->find("  2. VELTA_DISABLE_AUTH = 1 (Disables all API authentication)");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(UnsafeOverrideGate, NonValidatorStartsWithWarnings) {
  ScopedEnv vars{{"NODE_TYPE", "fullnode"}, {"FORCE_LEADER", "1"}, {"MAX_FINALIZATION_LAG", "5000"}};
  struct Case {
    std::optional<std::string> ack;
    std::vector<std::string> warnings;
  };
  const std::vector<std::string> unacknowledged = {
      "⚠️  [SECURITY] 2 unsafe override(s) detected on non-validator node without explicit acknowledgment.",
      "   - FORCE_LEADER (Forces validator to be leader regardless of schedule)",
      "   - MAX_FINALIZATION_LAG (Allows a validator to extend a chain far beyond verified finality (safe maximum "
      "4096))",
      "   Set VELTA_ALLOW_UNSAFE_OVERRIDES=1 to acknowledge and continue.",
  };
  const std::vector<std::string> acknowledged = {
      "⚠️  [DEBUG MODE] Running with 2 unsafe override(s) on non-validator node (VELTA_ALLOW_UNSAFE_OVERRIDES=1).",
  };
  const Case cases[] = {
      {"1", acknowledged},     {"true", acknowledged},    {"TRUE", acknowledged},    {"yes", acknowledged},
      {"YES", unacknowledged}, {"True", unacknowledged},  {" 1", unacknowledged},    {std::nullopt, unacknowledged},
  };
  for (const auto& c : cases) {
    ScopedEnv ack{{"VELTA_ALLOW_UNSAFE_OVERRIDES", c.ack}};
    auto outcome = evaluate_production_profile();
    EXPECT_FALSE(outcome.refusal) << c.ack.value_or("<unset>");
    EXPECT_EQ(outcome.warnings, c.warnings) << c.ack.value_or("<unset>");
    EXPECT_TRUE(enforce_production_profile());
  }
  EXPECT_EQ(unsafe_override_report_line(), "⚠️  [PRODUCTION] 2 unsafe override(s) active on non-validator node");
}

TEST_F(UnsafeOverrideGate, NoOverridesNoOutput) {
  ScopedEnv vars{{"NODE_TYPE", "validator"}, {"FORCE_LEADER", "0"}};
  auto outcome = evaluate_production_profile();
  EXPECT_FALSE(outcome.refusal);
  EXPECT_TRUE(outcome.warnings.empty());
  EXPECT_EQ(unsafe_override_report_line(), "✅ [PRODUCTION] No unsafe overrides detected. Production safety enforced.");
}

TEST_F(UnsafeOverrideGate, ValidatorRoleFromEverySource) {
  ScopedEnv vars{{"FORCE_LEADER", "1"}, {"VELTA_ALLOW_UNSAFE_OVERRIDES", "1"}};
  NodeConfig validator_by_flag;
  validator_by_flag.is_validator = true;
  NodeConfig validator_by_role;
  validator_by_role.node_role = " VALIDATOR ";
  NodeConfig rpc_role;
  rpc_role.is_validator = true;
  rpc_role.node_role = "rpc";
  NodeConfig plain;

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    RoleSources sources;
    bool validator;
  };
  const Case cases[] = {
      {"nothing", {}, {}, false},
      {"env exact", {{"NODE_TYPE", "validator"}}, {}, true},
      {"env padded", {{"NODE_TYPE", " validator\n"}}, {}, true},
      {"env fullnode", {{"NODE_TYPE", "fullnode"}}, {}, false},
      {"empty key path", {{"VALIDATOR_KEYPAIR_PATH", ""}}, {}, true},
      {"identity", {{"VALIDATOR_IDENTITY", "x"}}, {}, true},
      {"validator mode", {{"VELTA_VALIDATOR_MODE", "0"}}, {}, true},
      {"staking key", {{"STAKING_KEYPAIR_PATH", "k.json"}}, {}, true},
      {"option", {}, {"Validator", nullptr}, true},
      {"option fullnode", {}, {"fullnode", nullptr}, false},
      {"config is_validator", {}, {std::nullopt, &validator_by_flag}, true},
      {"config node_role", {}, {std::nullopt, &validator_by_role}, true},
      {"config rpc role", {}, {std::nullopt, &rpc_role}, false},
      {"config plain", {}, {std::nullopt, &plain}, false},
      // The environment says fullnode, but the file or the option chooses a validator.
      {"env fullnode, file validator", {{"NODE_TYPE", "fullnode"}}, {std::nullopt, &validator_by_flag}, true},
      {"env fullnode, option validator", {{"NODE_TYPE", "fullnode"}}, {"validator", &plain}, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(is_validator_node(c.sources), c.validator) << c.name;
    EXPECT_EQ(enforce_production_profile(c.sources).has_value(), !c.validator) << c.name;
  }
}

}  // namespace
}  // namespace velta::node
