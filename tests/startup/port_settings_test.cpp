#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "node/config.hpp"
#include "runtime/testing.hpp"
#include "startup/port_settings.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace velta::startup {
namespace {

using test_support::TempDir;

EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

node::NodeConfig ports(std::uint16_t http, std::uint16_t quic, std::uint16_t udp) {
  node::NodeConfig config;
  config.http_port = http;
  config.port = quic;
  config.udp_port = udp;
  return config;
}

TEST(PortSettings, StrictPortsIsSwitchedOffOnlyByTheFourFalseSpellings) {
  for (const char* off : {"0", "false", "False", "FALSE"}) {
    node::NodeConfig config;
    apply_early_port_overrides(config, table({{"STRICT_PORTS", off}}));
    EXPECT_FALSE(config.strict_ports) << off;
  }
  for (const char* kept : {"no", "fAlse", "off", " 0", "1"}) {
    node::NodeConfig config;
    apply_early_port_overrides(config, table({{"STRICT_PORTS", kept}}));
    EXPECT_TRUE(config.strict_ports) << kept;
  }
}

TEST(PortSettings, EarlyOverridesTakeOnlyWellFormedPorts) {
  struct Case {
    std::string value;
    std::uint16_t http;
  };
  const Case cases[] = {{"9100", 9100}, {"+9100", 9100}, {"9100 ", 8899}, {"-1", 8899}, {"65536", 8899}, {"", 8899}};
  for (const auto& c : cases) {
    node::NodeConfig config = ports(8899, 9001, 8001);
    apply_early_port_overrides(config, table({{"HTTP_PORT", c.value}}));
    EXPECT_EQ(config.http_port, c.http) << '"' << c.value << '"';
  }
  node::NodeConfig config = ports(8899, 9001, 8001);
  config.node_ip = "10.0.0.1";
  apply_early_port_overrides(config, table({{"QUIC_PORT", "9200"}, {"UDP_PORT", "8200"}, {"NODE_IP", "10.0.0.2"},
                                            {"PUBLIC_ENDPOINT", "1.2.3.4:8200:9200"}}));
  EXPECT_EQ(config.port, 9200);
  EXPECT_EQ(config.udp_port, 8200);
  EXPECT_EQ(config.node_ip, "10.0.0.2");
  EXPECT_EQ(config.public_endpoint, "1.2.3.4:8200:9200");
}

TEST(PortSettings, LateOverridesWinOverTheAllocatedPorts) {
  node::NodeConfig config = ports(8899, 9001, 8001);
  apply_allocated_ports(config, PortTriple{8999, 9002, 8002}, table({{"HTTP_PORT", "8899"}, {"UDP_PORT", "x"}}));
  EXPECT_EQ(config.http_port, 8899);  // the variable wins although allocation moved the port
  EXPECT_EQ(config.port, 9002);
  EXPECT_EQ(config.udp_port, 8002);
}

runtime::Task<Result<std::string>> discovery_fails() { co_return Err(std::string("no route")); }
runtime::Task<Result<std::string>> discovery_finds() { co_return std::string("203.0.113.7"); }

TEST(PortSettings, NodeAddressChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::optional<std::string> disable_stun;
    AddressDiscovery discover;
    std::string expected;
  };
  const Case cases[] = {
      {"stun off, nothing configured", std::nullopt, "TRUE", discovery_finds, "127.0.0.1"},
      {"stun off, configured kept", "0.0.0.0", "1", discovery_finds, "0.0.0.0"},
      {"stun switch spelled yes is not off", std::nullopt, "yes", discovery_finds, "203.0.113.7"},
      {"public address configured", "198.51.100.1", std::nullopt, discovery_finds, "198.51.100.1"},
      {"wildcard with failing discovery kept", "0.0.0.0", std::nullopt, discovery_fails, "0.0.0.0"},
      {"nothing with failing discovery", std::nullopt, std::nullopt, discovery_fails, "127.0.0.1"},
      {"loopback replaced by discovery", "127.0.0.1", std::nullopt, discovery_finds, "203.0.113.7"},
  };
  for (const auto& c : cases) {
    node::NodeConfig config;
    config.node_ip = c.configured;
    std::map<std::string, std::string> env;
    if (c.disable_stun) env["DISABLE_STUN"] = *c.disable_stun;
    runtime::run_to_completion(settle_node_ip(config, table(env), c.discover));
    EXPECT_EQ(config.node_ip, c.expected) << c.name;
  }
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PortSettings, FingerprintFileIsWrittenAndAChangeIsReported) {
  TempDir dir;
  const std::string path = (dir.path() / "data" / "config_fingerprint.txt").string();
  ChainParameters params{"devnet", 7, 1735689600, 16, 400, 25, 172800, 1000000000};
  const std::string first = fingerprint_text(params);
  EXPECT_EQ(first,
            "chain_id=devnet\nprotocol_version=7\ngenesis_time_unix=1735689600\nticks_per_slot=16\ntarget_slot_ms=400\n"
            "tick_ms=25\nslots_per_epoch=172800\nmin_validator_stake=1000000000");
  {
    test_support::CapturedLog log;
    EXPECT_FALSE(check_and_write_fingerprint(path, first));
    EXPECT_EQ(log.count("CONFIG FINGERPRINT CHANGED"), 0u);
  }
  EXPECT_EQ(read_text(path), first + "\n");
  EXPECT_FALSE(check_and_write_fingerprint(path, first));  // same text again: silent

  params.target_slot_ms = 200;
  params.tick_ms = 12;
  const std::string second = fingerprint_text(params);
  test_support::CapturedLog log;
  EXPECT_TRUE(check_and_write_fingerprint(path, second));
  const std::string text = log.messages().empty() ? std::string() : log.messages().back();
  EXPECT_NE(text.find("--- PREVIOUS RUN ---\n" + first + "\n--- THIS RUN ---\n" + second), std::string::npos) << text;
  EXPECT_EQ(read_text(path), second + "\n");
}


TEST(PortSettings, RouterMappingIsSkippedForAKnownEndpointOrByTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> configured_endpoint;
    std::map<std::string, std::string> env;
    bool disabled;
    bool attempt;
    std::uint32_t lease;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, {}, false, true, 3600},
      {"empty FAST_TEST", std::nullopt, {{"FAST_TEST", ""}}, true, false, 3600},
      {"blank configured endpoint", "   ", {}, false, true, 3600},
      {"configured endpoint", "1.2.3.4:8001:9001", {}, false, false, 3600},
      {"configured endpoint and switch", "1.2.3.4:8001:9001", {{"DISABLE_NAT_MAPPING", "1"}}, true, false, 3600},
      {"endpoint in the environment", std::nullopt, {{"PUBLIC_ENDPOINT", "5.6.7.8:1:2"}}, false, false, 3600},
      {"switch spelled True", std::nullopt, {{"DISABLE_NAT_MAPPING", "True"}}, false, true, 3600},
      {"prefixed switch", std::nullopt, {{"VELTA_DISABLE_NAT_MAPPING", "yes"}}, true, false, 3600},
      {"unprefixed switch wins", std::nullopt, {{"DISABLE_NAT_MAPPING", "0"}, {"VELTA_DISABLE_NAT_MAPPING", "1"}}, false,
       true, 3600},
      {"lease not a number", std::nullopt, {{"NAT_MAPPING_LEASE_SECS", "abc"}}, false, true, 3600},
      {"prefixed lease", std::nullopt, {{"VELTA_NAT_MAPPING_LEASE_SECS", "120"}}, false, true, 120},
  };
  for (const auto& c : cases) {
    node::NodeConfig config;
    config.public_endpoint = c.configured_endpoint;
    const RouterMappingPlan plan = router_mapping_plan(config, table(c.env));
    EXPECT_EQ(plan.disabled_by_environment, c.disabled) << c.name;
    EXPECT_EQ(plan.attempt, c.attempt) << c.name;
    EXPECT_EQ(plan.lease_secs, c.lease) << c.name;
  }
}

TEST(PortSettings, RoleExports) {
  node::NodeConfig archive;
  archive.node_role = "archive";
  archive.ledger_keep_blocks = 1000;
  EXPECT_EQ(node_role_exports(archive, table({})), (EnvExports{{"NODE_TYPE", "archive"}, {"ARCHIVAL_NODE", "1"}}));
  EXPECT_TRUE(block_retention_exports(archive).empty());
  EXPECT_TRUE(node_role_exports(archive, table({{"NODE_TYPE", "rpc"}})).empty());

  node::NodeConfig validator;
  validator.is_validator = true;
  validator.ledger_keep_blocks = 5000;
  EXPECT_EQ(node_role_exports(validator, table({})), (EnvExports{{"NODE_TYPE", "validator"}}));
  EXPECT_EQ(block_retention_exports(validator), (EnvExports{{"OLDEST_BLOCK_INDEX", "5000"}}));
  validator.archival_mode = true;
  EXPECT_TRUE(block_retention_exports(validator).empty());
  EXPECT_EQ(node_role_exports(node::NodeConfig{}, table({})), (EnvExports{{"NODE_TYPE", "fullnode"}}));
}

}  // namespace
}  // namespace velta::startup
