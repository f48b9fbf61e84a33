#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "node/config_cache.hpp"
#include "node/config_json.hpp"

namespace velta::node {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The eleven required keys, one line.
Members required_members() {
  return {
      {"http_port", "8899"},
      {"port", "9001"},
      {"udp_port", "8001"},
      {"use_quic", "true"},
      {"use_udp", "true"},
      {"bootstrap_nodes", R"([{"ip":"203.0.113.7","quic":9001,"udp":8001}])"},
      {"max_peers", "50"},
      {"gossip", R"({"max_gossip_message_size":1048576})"},
      {"network", R"({"query_timeout_secs":10,"max_retries":3})"},
      {"stun", "{}"},
      {"is_validator", "false"},
  };
}

std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

// Required members with `key` replaced (or appended) by `value`; an empty value removes it.
std::string with(std::initializer_list<std::pair<std::string, std::string>> edits) {
  Members m = required_members();
  for (const auto& [key, value] : edits) {
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == key; });
    if (value.empty()) {
      if (it != m.end()) m.erase(it);
    } else if (it != m.end()) {
      it->second = value;
    } else {
      m.emplace_back(key, value);
    }
  }
  return object_text(m);
}

// A positional document of `n` elements: the 40 members in order, optional ones null.
std::string positional(std::size_t n) {
  const std::vector<std::string> values = {
      "8899", "null", "null", "9001", "8001", "true", "true", "false", "[]", "[]", "null", "null", "50",
      "[1024]", "[10,3]", "[]", "false", "false", "null", "null", "null", "null", "null", "null", "null",
      "null", "null", "null", "null", "null", "null", "null", "null", "null", "null", "null", "null", "null",
      "null", R"(["seed.example.org"])", "0"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(NodeConfigRead, RequiredKeysOnlyTakeDefaults) {
  auto cfg = read_node_config_json(object_text(required_members()));
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  NodeConfig want;
  want.http_port = 8899;
  want.port = 9001;
  want.udp_port = 8001;
  want.use_quic = true;
  want.use_udp = true;
  want.bootstrap_nodes = {{"203.0.113.7", 9001, 8001, std::nullopt}};
  want.max_peers = 50;
  want.gossip = {1048576};
  want.network = {10, 3};
  want.stun = {true, {}, 10, 3};
  EXPECT_EQ(*cfg, want);
  EXPECT_TRUE(cfg->strict_ports);
  EXPECT_FALSE(cfg->disable_consensus);
  EXPECT_TRUE(cfg->local_peers.empty() && cfg->bootstrap_dns.empty());
  EXPECT_FALSE(cfg->bootstrap_validators || cfg->mempool || cfg->identity || cfg->node_role);
}

TEST(NodeConfigRead, ErrorTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"empty object", "{}", "missing field `http_port` at line 1 column 2"},
      {"no is_validator", with({{"is_validator", ""}}), "missing field `is_validator` at line 1 column 263"},
      {"first missing in order", with({{"stun", ""}, {"port", ""}}), "missing field `port` at line 1 column 262"},
      {"wrong case is unknown", with({{"port", ""}, {"Port", "9001"}}), "missing field `port` at line 1 column 284"},
      {"duplicate after null", R"({"http_port":1,"node_id":null,"port":2,"node_id":"a"})",
       "duplicate field `node_id` at line 1 column 48"},
      {"duplicate equal values", R"({"http_port":1,"http_port":1})", "duplicate field `http_port` at line 1 column 26"},
      {"same key in two objects", with({{"network", R"({"max_retries":1,"query_timeout_secs":1})"},
                                        {"gossip", R"({"max_gossip_message_size":1,"max_retries":1})"}}),
       ""},
      {"port 65535", with({{"port", "65535"}}), ""},
      {"port 0", with({{"port", "0"}}), ""},
      {"port 65536", with({{"port", "65536"}}), "invalid value: integer `65536`, expected u16 at line 1 column 30"},
      {"port -1", with({{"port", "-1"}}), "invalid value: integer `-1`, expected u16 at line 1 column 27"},
      {"port 8899.0", with({{"port", "8899.0"}}),
       "invalid type: floating point `8899.0`, expected u16 at line 1 column 31"},
      {"port \"8899\"", with({{"port", "\"8899\""}}),
       "invalid type: string \"8899\", expected u16 at line 1 column 31"},
      {"port 1e3", with({{"port", "1e3"}}), "invalid type: floating point `1000.0`, expected u16 at line 1 column 28"},
      {"max_peers u64 max", with({{"max_peers", "18446744073709551615"}}), ""},
      {"max_peers 2^64", with({{"max_peers", "18446744073709551616"}}),
       "invalid type: floating point `18446744073709551616.0`, expected usize at line 1 column 173"},
      {"strict_ports null", with({{"strict_ports", "null"}}),
       "invalid type: null, expected a boolean at line 1 column 303"},
      {"use_quic 1", with({{"use_quic", "1"}}), "invalid type: integer `1`, expected a boolean at line 1 column 58"},
      {"local_peers null", with({{"local_peers", "null"}}),
       "invalid type: null, expected a sequence at line 1 column 302"},
      {"bootstrap_validators null", with({{"bootstrap_validators", "null"}}), ""},
      {"gossip null", with({{"gossip", "null"}}),
       "invalid type: null, expected struct GossipConfig at line 1 column 169"},
      {"gossip empty", with({{"gossip", "{}"}}),
       "missing field `max_gossip_message_size` at line 1 column 167"},
      {"network without max_retries", with({{"network", R"({"query_timeout_secs":10})"}}),
       "missing field `max_retries` at line 1 column 236"},
      {"ttl negative, max_size negative", with({{"mempool", R"({"ttl_secs":-5,"max_size":-5})"}}),
       "invalid value: integer `-5`, expected usize at line 1 column 322"},
      {"ttl above i64", with({{"mempool", R"({"ttl_secs":9223372036854775808})"}}),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 325"},
      {"validator entry needs pubkey", with({{"bootstrap_validators", R"([{"id":"v","stake":1}])"}}),
       "missing field `pubkey` at line 1 column 328"},
      {"discovery without list", with({{"validator_discovery", R"({"method":"m","min_stake_threshold":1,"allow_dynamic_validators":true})"}}),
       "missing field `bootstrap_validators` at line 1 column 376"},
      {"discovery missing two", with({{"validator_discovery", R"({"method":"m","min_stake_threshold":1})"}}),
       "missing field `allow_dynamic_validators` at line 1 column 344"},
      {"discovery list null", with({{"validator_discovery", R"({"method":"m","min_stake_threshold":1,"allow_dynamic_validators":true,"bootstrap_validators":null})"}}),
       "invalid type: null, expected a sequence at line 1 column 403"},
      {"discovery entry needs id", with({{"validator_discovery", R"({"method":"m","min_stake_threshold":1,"allow_dynamic_validators":true,"bootstrap_validators":[{"pubkey":"p","stake":1}]})"}}),
       "missing field `id` at line 1 column 424"},
      {"peer as 3 elements", with({{"bootstrap_nodes", R"([["203.0.113.7",9001,8001]])"}}),
       "invalid length 3, expected struct BootstrapNode with 4 elements at line 1 column 121"},
      {"peer as 4 elements", with({{"bootstrap_nodes", R"([["203.0.113.7",9001,8001,null]])"}}), ""},
      {"identity empty array", with({{"identity", "[]"}}),
       "invalid length 0, expected struct IdentityConfig with 1 element at line 1 column 297"},
      {"identity [null]", with({{"identity", "[null]"}}), ""},
      {"bootstrap_dns number", with({{"bootstrap_dns", R"(["a",1])"}}),
       "invalid type: integer `1`, expected a string at line 1 column 306"},
      {"trailing characters", with({}) + " x", "trailing characters at line 1 column 286"},
      {"trailing white space", with({}) + " \r\n\t", ""},
      {"top-level string", "\"config\"", "invalid type: string \"config\", expected struct NodeConfig at line 1 column 8"},
      {"unknown keys skipped", with({{"extra", R"({"a":[1,{"b":null}],"c":"d"})"}, {"more", "[[[]]]"}}), ""},
      {"unknown value 127 open", with({{"extra", nested_arrays(126)}}), ""},
      {"unknown value 200 deep", with({{"extra", nested_arrays(200)}}), ""},
      {"unknown value in a sub-table 200 deep", with({{"gossip", R"({"max_gossip_message_size":1,"x":)" +
                                                                      nested_arrays(200) + "}"}}),
       ""},
      {"empty array", "[]", "invalid length 0, expected struct NodeConfig with 40 elements at line 1 column 2"},
      {"5 elements", positional(5), "invalid length 6, expected struct NodeConfig with 40 elements at line 1 column 26"},
      {"38 elements", positional(38), "invalid length 38, expected struct NodeConfig with 40 elements at line 1 column 190"},
      {"39 elements", positional(39), ""},
      {"40 elements", positional(40), ""},
      {"41 elements", positional(41), "trailing characters at line 1 column 217"},
  };
  for (const auto& c : cases) {
    auto cfg = read_node_config_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << c.name << ": " << cfg.error().to_string();
    } else {
      EXPECT_FALSE(cfg) << c.name;
      if (!cfg) {
        EXPECT_EQ(cfg.error().to_string(), c.error) << c.name;
      }
    }
  }
}

TEST(NodeConfigRead, ValuesThatRead) {
  auto cfg = read_node_config_json(with({{"mempool", R"({"ttl_secs":-5})"},
                                         {"strict_ports", "false"},
                                         {"bootstrap_validators", "[]"},
                                         {"identity", "{}"},
                                         {"vote_authority", "null"}}));
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  EXPECT_EQ(cfg->mempool, (MempoolConfig{std::nullopt, -5, std::nullopt}));
  EXPECT_FALSE(cfg->strict_ports);
  EXPECT_EQ(cfg->bootstrap_validators, std::vector<BootstrapValidator>{});
  EXPECT_EQ(cfg->identity, IdentityConfig{});
  EXPECT_FALSE(cfg->vote_authority);

  auto positional39 = read_node_config_json(positional(39));
  ASSERT_TRUE(positional39);
  EXPECT_TRUE(positional39->bootstrap_dns.empty());
  EXPECT_EQ(positional39->gossip.max_gossip_message_size, 1024u);
  auto positional40 = read_node_config_json(positional(40));
  ASSERT_TRUE(positional40);
  EXPECT_EQ(positional40->bootstrap_dns, std::vector<std::string>{"seed.example.org"});
}

TEST(NodeConfigRead, StunFileForm) {
  struct Case {
    const char* stun;
    StunConfig want;
  };
  const Case cases[] = {
      {"{}", {true, {}, 10, 3}},
      {"[]", {true, {}, 10, 3}},
      {R"([false,["a"]])", {false, {"a"}, 10, 3}},
      {R"({"enabled":null})", {true, {}, 10, 3}},
      {R"({"enabled":false,"query_timeout_secs":5,"max_retries":1})", {false, {}, 5, 1}},
      {R"({"server":"  stun.example.org:3478 \u3000"})", {true, {"stun.example.org:3478"}, 10, 3}},
      {R"({"servers":["a","b"],"server":" c "})", {true, {"a", "b", "c"}, 10, 3}},
      {R"({"servers":["a"],"server":" a"})", {true, {"a"}, 10, 3}},
      {R"({"servers":["a "],"server":" a"})", {true, {"a ", "a"}, 10, 3}},
      {R"({"servers":["x"],"server":" \t "})", {true, {"x"}, 10, 3}},
      {R"({"servers":[" x","x "," x"],"server":null})", {true, {" x", "x ", " x"}, 10, 3}},
  };
  for (const auto& c : cases) {
    auto cfg = read_node_config_json(with({{"stun", c.stun}}));
    ASSERT_TRUE(cfg) << c.stun << ": " << cfg.error().to_string();
    EXPECT_EQ(cfg->stun, c.want) << c.stun;
    // Written back in its four-key form: the legacy key is gone, the server stays.
    auto again = read_node_config_json(write_node_config_pretty(*cfg));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stun, c.want) << c.stun;
  }
  auto bad = read_node_config_json(with({{"stun", R"({"servers":null})"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: null, expected a sequence");
  auto wrong_type = read_node_config_json(with({{"stun", "true"}}));
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message, "invalid type: boolean `true`, expected struct Raw");
  auto too_long = read_node_config_json(with({{"stun", "[true,[],null,10,3,0]"}}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "trailing characters");
}

NodeConfig full_config() {
  NodeConfig c;
  c.http_port = 65535;
  c.node_id = "node-\"1\"\\\n\x01é";
  c.node_ip = "198.51.100.4";
  c.port = 0;
  c.udp_port = 8001;
  c.strict_ports = false;
  c.use_quic = true;
  c.use_udp = false;
  c.bootstrap_nodes = {{"a", 1, 2, 3}, {"b", 4, 5, std::nullopt}};
  c.local_peers = {{"10.0.0.2", 9001, 8001, 8899}};
  c.bootstrap_validators = std::vector<BootstrapValidator>{{"pk", 18446744073709551615ULL, "e:1"}, {"pk2", 0, {}}};
  c.validator_discovery = ValidatorDiscoveryConfig{"dynamic", 7, true, {{"id", 1, "ep", std::nullopt}}};
  c.max_peers = 100;
  c.gossip = {1};
  c.network = {300, 4294967295u};
  c.stun = {false, {"s1", "s1", " s2"}, 0, 0};
  c.is_validator = true;
  c.disable_consensus = true;
  c.equivocation_penalty_bps = 500;
  c.fee_target_cu = 1;
  c.fee_elasticity_multiplier = 2;
  c.fee_max_change_bps = 3;
  c.fee_initial_base_per_cu = 4;
  c.mempool = MempoolConfig{1, std::numeric_limits<std::int64_t>::min(), 3};
  c.data_dir = "data";
  c.database_path = "db";
  c.ledger_path = "ledger";
  c.snapshot_path = "snap";
  c.backup_path = "backup";
  c.checkpoint_path = "ckpt";
  c.identity = IdentityConfig{"id.json"};
  c.vote_authority = IdentityConfig{};
  c.stake_authority = std::nullopt;
  c.withdraw_authority = IdentityConfig{"w.json"};
  c.fee_payer = IdentityConfig{"f.json"};
  c.ledger_keep_blocks = 200000;
  c.archival_mode = true;
  c.node_role = "rpc";
  c.public_endpoint = "node.example.org:8899";
  c.bootstrap_dns = {"a.example.org", ""};
  return c;
}

TEST(NodeConfigRead, WriteThenReadIsIdentity) {
  for (const NodeConfig& c : {full_config(), *read_node_config_json(object_text(required_members()))}) {
    auto pretty = read_node_config_json(write_node_config_pretty(c));
    ASSERT_TRUE(pretty) << pretty.error().to_string();
    EXPECT_EQ(*pretty, c);
    auto sorted = read_node_config_json(node_config_to_value(c).dump());
    ASSERT_TRUE(sorted) << sorted.error().to_string();
    EXPECT_EQ(*sorted, c);
  }
}

TEST(NodeConfigRead, SubRecordsFromValue) {
  using nlohmann::json;
  EXPECT_EQ(*gossip_config_from_value(json::parse(R"({"max_gossip_message_size":9,"x":1})")), GossipConfig{9});
  auto long_gossip = gossip_config_from_value(json::parse("[1,2,3]"));
  ASSERT_FALSE(long_gossip);
  EXPECT_EQ(long_gossip.error(), (velta::json::Error{"invalid length 3, expected fewer elements in array", 0, 0}));
  auto network = network_config_from_value(json::parse(R"({"query_timeout_secs":1})"));
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().to_string(), "missing field `max_retries`");
  auto short_network = network_config_from_value(json::parse("[1]"));
  ASSERT_FALSE(short_network);
  EXPECT_EQ(short_network.error().to_string(), "invalid length 1, expected struct NetworkConfig with 2 elements");
  EXPECT_EQ(*stun_config_from_value(json::parse(R"({"server":" s ","servers":["t"]})")),
            (StunConfig{true, {"t", "s"}, 10, 3}));
  auto null_stun = stun_config_from_value(json(nullptr));
  ASSERT_FALSE(null_stun);
  EXPECT_EQ(null_stun.error().to_string(), "invalid type: null, expected struct Raw");
  EXPECT_EQ(*identity_config_from_value(json(nullptr)), std::nullopt);
  EXPECT_EQ(*identity_config_from_value(json::parse("[null]")), IdentityConfig{});
  auto mempool = mempool_config_from_value(json::parse(R"({"max_size":-1})"));
  ASSERT_FALSE(mempool);
  EXPECT_EQ(mempool.error().to_string(), "invalid value: integer `-1`, expected usize");
  auto long_mempool = mempool_config_from_value(json::parse("[1,2,3,4]"));
  ASSERT_FALSE(long_mempool);
  EXPECT_EQ(long_mempool.error().to_string(), "invalid length 4, expected fewer elements in array");
  auto validators = bootstrap_validators_from_value(json::parse(R"([{"pubkey":"p","stake":2}])"));
  ASSERT_TRUE(validators);
  EXPECT_EQ(*validators, (std::vector<BootstrapValidator>{{"p", 2, std::nullopt}}));
  auto discovery = validator_discovery_from_value(
      json::parse(R"({"method":"m","min_stake_threshold":1,"allow_dynamic_validators":false,"bootstrap_validators":[{"pubkey":"p","stake":1}]})"));
  ASSERT_FALSE(discovery);
  EXPECT_EQ(discovery.error().to_string(), "missing field `id`");
  EXPECT_EQ(bootstrap_dns_from_value(json::parse(R"(["a",1,"b",null])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bootstrap_dns_from_value(json::parse(R"({"a":"b"})")), std::nullopt);
}

}  // namespace
}  // namespace velta::node

namespace velta::node {
namespace {

TEST(NodeConfigCache, EmptyUntilLoaded) { EXPECT_FALSE(CONFIG_CACHE.is_set()); }

}  // namespace
}  // namespace velta::node
