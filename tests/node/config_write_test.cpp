#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "node/config_json.hpp"

namespace velta::node {
namespace {

NodeConfig sample_config() {
  NodeConfig c;
  c.http_port = 8899;
  c.port = 9001;
  c.udp_port = 8001;
  c.use_quic = true;
  c.bootstrap_nodes = {{"seed.example.org", 9001, 8001, std::nullopt}, {"203.0.113.7", 9100, 8100, 8899}};
  c.bootstrap_validators = std::vector<BootstrapValidator>{};
  c.validator_discovery = ValidatorDiscoveryConfig{"static", 1000, false, {{"Vk1", 5, std::nullopt, "first"}}};
  c.max_peers = 64;
  c.gossip = {65536};
  c.network = {30, 3};
  c.stun = {true, {"stun.example.org:3478"}, 10, 3};
  c.is_validator = true;
  c.mempool = MempoolConfig{std::nullopt, -5, 100};
  c.identity = IdentityConfig{};
  c.vote_authority = IdentityConfig{"keys/vote.json"};
  c.archival_mode = false;
  c.node_role = "a\"b\\c\td\x01\xc3\xa9\x7f";
  c.bootstrap_dns = {"seed.example.org"};
  return c;
}

TEST(NodeConfigWrite, GoldenPretty) {
  const char* want = R"({
  "http_port": 8899,
  "node_id": null,
  "node_ip": null,
  "port": 9001,
  "udp_port": 8001,
  "strict_ports": true,
  "use_quic": true,
  "use_udp": false,
  "bootstrap_nodes": [
    {
      "ip": "seed.example.org",
      "quic": 9001,
      "udp": 8001,
      "http": null
    },
    {
      "ip": "203.0.113.7",
      "quic": 9100,
      "udp": 8100,
      "http": 8899
    }
  ],
  "local_peers": [],
  "bootstrap_validators": [],
  "validator_discovery": {
    "method": "static",
    "min_stake_threshold": 1000,
    "allow_dynamic_validators": false,
    "bootstrap_validators": [
      {
        "id": "Vk1",
        "stake": 5,
        "endpoint": null,
        "description": "first"
      }
    ]
  },
  "max_peers": 64,
  "gossip": {
    "max_gossip_message_size": 65536
  },
  "network": {
    "query_timeout_secs": 30,
    "max_retries": 3
  },
  "stun": {
    "enabled": true,
    "servers": [
      "stun.example.org:3478"
    ],
    "query_timeout_secs": 10,
    "max_retries": 3
  },
  "is_validator": true,
  "disable_consensus": false,
  "equivocation_penalty_bps": null,
  "fee_target_cu": null,
  "fee_elasticity_multiplier": null,
  "fee_max_change_bps": null,
  "fee_initial_base_per_cu": null,
  "mempool": {
    "max_size": null,
    "ttl_secs": -5,
    "per_account_limit": 100
  },
  "data_dir": null,
  "database_path": null,
  "ledger_path": null,
  "snapshot_path": null,
  "backup_path": null,
  "checkpoint_path": null,
  "identity": {
    "keypair_path": null
  },
  "vote_authority": {
    "keypair_path": "keys/vote.json"
  },
  "stake_authority": null,
  "withdraw_authority": null,
  "fee_payer": null,
  "ledger_keep_blocks": null,
  "archival_mode": false,
  "node_role": "a\"b\\c\td\u0001é)"
                   "\x7f"
                   R"(",
  "public_endpoint": null,
  "bootstrap_dns": [
    "seed.example.org"
  ]
})";
  EXPECT_EQ(write_node_config_pretty(sample_config()), want);
}

TEST(NodeConfigWrite, ValueFormSortsKeys) {
  nlohmann::json value = node_config_to_value(sample_config());
  ASSERT_EQ(value.size(), 40u);
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "archival_mode");
  EXPECT_TRUE(value["node_id"].is_null());
  EXPECT_EQ(value["stun"].size(), 4u);
  EXPECT_EQ(value["mempool"]["ttl_secs"], -5);
  std::string text = value.dump();
  EXPECT_LT(text.find("\"bootstrap_dns\""), text.find("\"bootstrap_nodes\""));
}

TEST(NodeConfigWrite, LenientPeerList) {
  using nlohmann::json;
  std::vector<json> values = {
      json{{"ip", "10.0.0.1"}, {"quic", 9100}, {"gossip", 7000}, {"udp", 8000}, {"http", 8899}},
      json{{"ip", 5}, {"quic", "9100"}},
      json{{"quic", -1}, {"udp", 8002}, {"http", 1.5}},
      json{{"quic", 70000}, {"gossip", 65536}, {"udp", 65535}, {"http", 0}},
      json("just text"),
  };
  std::vector<BootstrapNode> want = {
      {"10.0.0.1", 9100, 7000, 8899},
      {"127.0.0.1", 9001, 8001, std::nullopt},
      {"127.0.0.1", 9001, 8002, std::nullopt},
      {"127.0.0.1", 9001, 65535, 0},
      {"127.0.0.1", 9001, 8001, std::nullopt},
  };
  EXPECT_EQ(bootstrap_nodes_from_value(values), want);
}

}  // namespace
}  // namespace velta::node
