#include "node/config_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/scoped_env.hpp"

namespace velta::node {
namespace {

using velta::test_support::ScopedEnv;

NodeConfig valid_config() {
  NodeConfig c;
  c.http_port = 8899;
  c.port = 9001;
  c.udp_port = 8001;
  c.node_id = "node-1";
  c.max_peers = 50;
  c.network = {10, 3};
  c.bootstrap_nodes = {{"203.0.113.7", 9001, 8001, std::nullopt}};
  return c;
}

TEST(NodeRole, NormalizeAndObserver) {
  EXPECT_EQ(normalize_node_type("  RPC \t"), "rpc");
  EXPECT_EQ(normalize_node_type("\u00a0Validator\u3000"), "validator");
  EXPECT_EQ(normalize_node_type("ÄrChive"), "Ärchive");  // only ASCII letters are lowered
  for (const char* role : {"rpc", " Archive", "OBSERVER ", "rpc_validator_observer"}) {
    EXPECT_TRUE(is_observer_node_type(role)) << role;
  }
  for (const char* role : {"validator", "fullnode", "", "rpc-validator-observer", "r pc"}) {
    EXPECT_FALSE(is_observer_node_type(role)) << role;
  }
}

TEST(NodeRole, ResolveNodeTypeTable) {
  struct Case {
    std::optional<std::string> node_type;  // NODE_TYPE; nullopt: unset
    std::optional<std::string> node_role;
    bool is_validator;
    std::string resolved;
    bool validator, observer;
  };
  const std::vector<Case> cases = {
      {"  Validator\t", std::nullopt, false, "validator", true, false},
      {"RPC", std::nullopt, true, "rpc", false, true},
      {"Rpc_Validator_Observer", std::nullopt, false, "rpc_validator_observer", false, true},
      {"", "validator", true, "fullnode", false, false},
      {"  ", std::nullopt, true, "fullnode", false, false},
      {std::nullopt, std::nullopt, false, "fullnode", false, false},
      {std::nullopt, std::nullopt, true, "validator", true, false},
      {std::nullopt, "Archive ", true, "archive", false, true},
      {std::nullopt, "full node", false, "full node", false, false},
      {std::nullopt, "validators", false, "validators", false, false},
      {std::nullopt, "V\u0430lidator", false, "v\u0430lidator", false, false},  // Cyrillic a
  };
  for (const auto& c : cases) {
    ScopedEnv env("NODE_TYPE", c.node_type);
    NodeConfig config;
    config.node_role = c.node_role;
    config.is_validator = c.is_validator;
    const std::string role = resolve_node_type(config);
    EXPECT_EQ(role, c.resolved) << c.node_type.value_or("-") << " / " << c.node_role.value_or("-");
    EXPECT_EQ(is_validator_node_type(role), c.validator) << role;
    EXPECT_EQ(is_observer_node_type(role), c.observer) << role;
  }
  EXPECT_EQ(normalize_node_type(""), "fullnode");
  EXPECT_FALSE(is_validator_node_type(""));
}

TEST(NodeRole, NormalizeNodeRoleTable) {
  struct Case {
    std::optional<std::string> node_role;
    bool is_validator;
    bool disable_consensus;
    bool want_disable;
    std::vector<std::string> want_warnings;
  };
  const std::string forced_rpc = "[CONFIG] node_role=rpc is non-voting; forcing disable_consensus=true";
  const std::string no_vote = "[CONFIG] disable_consensus=true with is_validator=true; runtime will not vote or produce blocks";
  const Case cases[] = {
      {" RPC ", false, false, true, {forced_rpc}},
      {" RPC ", true, false, true, {forced_rpc, no_vote}},
      {"rpc_validator_observer", true, false, true,
       {"[CONFIG] node_role=rpc_validator_observer is non-voting; forcing disable_consensus=true"}},
      {std::nullopt, true, true, true, {no_vote}},
      {std::nullopt, true, false, false, {}},
      {"validator", false, false, false, {}},
      {"archive", false, true, true, {}},  // already off: nothing to force
  };
  for (const auto& c : cases) {
    NodeConfig cfg = valid_config();
    cfg.node_role = c.node_role;
    cfg.is_validator = c.is_validator;
    cfg.disable_consensus = c.disable_consensus;
    auto warnings = normalize_node_role(cfg);
    EXPECT_EQ(cfg.disable_consensus, c.want_disable) << c.node_role.value_or("<none>");
    EXPECT_EQ(warnings, c.want_warnings) << c.node_role.value_or("<none>");
    EXPECT_EQ(cfg.node_role, c.node_role);  // left as written
  }
}

TEST(ConfigValidation, ErrorTable) {
  ScopedEnv env{{"VELTA_ALLOW_PRIVATE_BOOTSTRAP", std::nullopt}};
  struct Case {
    const char* name;
    void (*edit)(NodeConfig&);
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"valid", [](NodeConfig&) {}, nullptr},
      {"lowest ports", [](NodeConfig& c) { c.http_port = 1024, c.port = 1025, c.udp_port = 1026; }, nullptr},
      {"http first", [](NodeConfig& c) { c.http_port = 1023, c.port = 80; }, "HTTP port 1023 out of range [1024..65535]"},
      {"quic", [](NodeConfig& c) { c.port = 0; }, "QUIC port 0 out of range [1024..65535]"},
      {"udp", [](NodeConfig& c) { c.udp_port = 1023; }, "UDP port 1023 out of range [1024..65535]"},
      {"conflict", [](NodeConfig& c) { c.udp_port = 9001; },
       "Port conflict: HTTP=8899 QUIC=9001 UDP=9001 must be distinct"},
      {"no node id", [](NodeConfig& c) { c.node_id.reset(); }, "node_id missing — persistent keypair failed to load?"},
      {"empty node id", [](NodeConfig& c) { c.node_id = ""; }, "node_id missing — persistent keypair failed to load?"},
      {"blank node id", [](NodeConfig& c) { c.node_id = "   "; }, nullptr},
      {"max_peers 0", [](NodeConfig& c) { c.max_peers = 0; }, "max_peers must be > 0"},
      {"max_peers high", [](NodeConfig& c) { c.max_peers = 100001; }, nullptr},
      {"timeout 0", [](NodeConfig& c) { c.network.query_timeout_secs = 0; },
       "network.query_timeout_secs=0 out of range [1..300]"},
      {"timeout 301", [](NodeConfig& c) { c.network.query_timeout_secs = 301; },
       "network.query_timeout_secs=301 out of range [1..300]"},
      {"timeout 1", [](NodeConfig& c) { c.network.query_timeout_secs = 1; }, nullptr},
      {"timeout 300", [](NodeConfig& c) { c.network.query_timeout_secs = 300; }, nullptr},
      {"private local peer", [](NodeConfig& c) { c.local_peers = {{"10.0.0.1", 9001, 8001, {}}}; }, nullptr},
      {"private bootstrap", [](NodeConfig& c) { c.bootstrap_nodes.push_back({"[fe80::1]", 9100, 8001, {}}); },
       "bootstrap_nodes entry ip='[fe80::1]' (quic=9100) is private/loopback/link-local. Use a public IP/hostname "
       "or set VELTA_ALLOW_PRIVATE_BOOTSTRAP=1 for local dev."},
  };
  for (const auto& c : cases) {
    NodeConfig cfg = valid_config();
    c.edit(cfg);
    auto status = validate_node_config(cfg);
    if (c.error) {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(status) << c.name << ": " << status.error();
    }
  }
}

TEST(ConfigValidation, EmptyPathSettingsAreRefusedByName) {
  struct Case {
    std::string setting;
    std::function<void(NodeConfig&)> edit;
  };
  const Case cases[] = {
      {"data_dir", [](NodeConfig& c) { c.data_dir = ""; }},
      {"database_path", [](NodeConfig& c) { c.database_path = ""; }},
      {"ledger_path", [](NodeConfig& c) { c.ledger_path = ""; }},
      {"snapshot_path", [](NodeConfig& c) { c.snapshot_path = ""; }},
      {"backup_path", [](NodeConfig& c) { c.backup_path = ""; }},
      {"checkpoint_path", [](NodeConfig& c) { c.checkpoint_path = ""; }},
      {"identity.keypair_path", [](NodeConfig& c) { c.identity = IdentityConfig{""}; }},
      {"vote_authority.keypair_path", [](NodeConfig& c) { c.vote_authority = IdentityConfig{""}; }},
      {"stake_authority.keypair_path", [](NodeConfig& c) { c.stake_authority = IdentityConfig{""}; }},
      {"withdraw_authority.keypair_path", [](NodeConfig& c) { c.withdraw_authority = IdentityConfig{""}; }},
      {"fee_payer.keypair_path", [](NodeConfig& c) { c.fee_payer = IdentityConfig{""}; }},
  };
  for (const auto& c : cases) {
    NodeConfig cfg = valid_config();
    c.edit(cfg);
    auto status = check_path_settings(cfg);
    ASSERT_FALSE(status) << c.setting;
    EXPECT_EQ(status.error(), "Configuration setting `" + c.setting +
                                  "` is an empty path: name a folder or file, or leave the key out for its default");
  }
  // Absent settings and real paths, relative ones and a lone blank included, pass.
  NodeConfig cfg = valid_config();
  EXPECT_TRUE(check_path_settings(cfg));
  cfg.data_dir = "data";
  cfg.ledger_path = " ";
  cfg.identity = IdentityConfig{std::nullopt};
  cfg.fee_payer = IdentityConfig{"/keys/fee.json"};
  EXPECT_TRUE(check_path_settings(cfg));
}

TEST(ConfigValidation, Warnings) {
  ScopedEnv env{{"VELTA_ALLOW_PRIVATE_BOOTSTRAP", std::nullopt}};
  NodeConfig cfg = valid_config();
  cfg.max_peers = 100000;
  std::vector<std::string> warnings;
  ASSERT_TRUE(validate_node_config(cfg, &warnings));
  EXPECT_TRUE(warnings.empty());

  cfg.max_peers = 100001;
  cfg.node_ip = "0.0.0.0";
  cfg.is_validator = true;
  cfg.bootstrap_nodes.clear();
  ASSERT_TRUE(validate_node_config(cfg, &warnings));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "No bootstrap seeds or discovery configured — this node will start in isolated mode",
                          "node_ip is 0.0.0.0 — peers cannot dial this; use actual LAN IP or omit",
                          "max_peers=100001 is very high — may exhaust resources",
                      }));
}

TEST(ConfigValidation, PrivateBootstrapAddresses) {
  struct Case {
    const char* ip;
    bool is_private;
  };
  const Case cases[] = {
      {"10.1.2.3", true},          {"172.31.255.255", true},  {"172.16.0.1", true},   {"172.32.0.1", false},
      {"172.15.255.255", false},   {"192.168.1.1", true},     {"169.254.9.9", true},  {"127.0.0.1", true},
      {"0.0.0.0", true},           {"255.255.255.255", true}, {"8.8.8.8", false},     {"[fe80::1]", true},
      {"[[febf::1]]", true},       {"fec0::1", false},        {"[2001:db8::1]", false}, {"::", true},
      {"::1", true},               {"fc00::1", true},         {"fdff::1", true},      {"seed.example.org", false},
      {"010.1.2.3", false},  // not an address literal: passes as a host name
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_bootstrap_ip(c.ip), c.is_private) << c.ip;
}

TEST(ConfigValidation, AllowPrivateBootstrapSpellings) {
  NodeConfig cfg = valid_config();
  cfg.bootstrap_nodes = {{"203.0.113.7", 9001, 8001, {}}, {"10.1.2.3", 9002, 8002, {}}};
  struct Case {
    std::optional<std::string> value;
    bool passes;
  };
  const Case cases[] = {
      {"1", true},      {"true", true},   {"TRUE", true},  {"yes", true},  {"YES", true},
      {"True", false},  {" 1", false},    {"1 ", false},   {"on", false},  {"Yes", false},
      {"", false},      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"VELTA_ALLOW_PRIVATE_BOOTSTRAP", c.value}};
    auto status = validate_node_config(cfg);
    EXPECT_EQ(status.has_value(), c.passes) << c.value.value_or("<unset>");
    if (!c.passes) {
      EXPECT_EQ(status.error().rfind("bootstrap_nodes entry ip='10.1.2.3' (quic=9002)", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace velta::node
