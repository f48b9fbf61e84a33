#include "node/config_loader.hpp"
#include "network/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/key_test_support.hpp"
#include "testing/scoped_env.hpp"
#include "node/config_json.hpp"
#include "node/node_id.hpp"
#include "util/base58.hpp"

namespace velta::node {
namespace {

namespace fs = std::filesystem;
using keytest::CwdGuard;
using keytest::key_from_byte;
using keytest::raw_keypair_text;
using keytest::CapturedLog;
using keytest::read_file;
using keytest::TempDir;
using keytest::write_file;
using velta::test_support::ScopedEnv;
using Level = util::log::Level;

// Hands back the configured ports without binding anything.
Result<network::AllocatedPorts> configured_ports(const nlohmann::json& v) {
  return network::AllocatedPorts{v["http_port"].get<std::uint16_t>(), v["port"].get<std::uint16_t>(),
                                 v["udp_port"].get<std::uint16_t>()};
}

// A loader over its own cache and identity; the identity already holds key A unless told not to.
struct Loader {
  explicit Loader(bool install_key = true) {
    if (install_key) identity.init_global_node_keypair(key_from_byte(1));
  }
  util::SetOnce<NodeConfig> cache{"TEST_CONFIG"};
  NodeIdentity identity{cache};
  ConfigLoader loader{ConfigLoader::Deps{&cache, &identity, configured_ports}};
};

class Loading : public ::testing::Test {
 protected:
  void SetUp() override { crypto::set_key_passphrase_for_testing(std::nullopt); }

  std::string put(const std::string& name, const std::string& text) {
    const std::string path = dir_.sub(name);
    write_file(path, text);
    return path;
  }
  static std::string strict_text(const NodeConfig& c) { return write_node_config_pretty(c); }

  TempDir dir_;
  CwdGuard cwd_{dir_.path()};
  ScopedEnv env_{{"VALIDATOR_KEY_DIR", "data/keys"},
                {crypto::kAllowPlaintextKeysVar, "1"},
                {"VELTA_ALLOW_PRIVATE_BOOTSTRAP", std::nullopt},
                {kTargetNodeIdVar, std::nullopt},
                {kNodeIdVar, std::nullopt},
                // The validator role may also come from these.
                {"NODE_TYPE", std::nullopt},
                {"VALIDATOR_IDENTITY", std::nullopt},
                {"VELTA_VALIDATOR_MODE", std::nullopt},
                {"STAKING_KEYPAIR_PATH", std::nullopt},
                {"VALIDATOR_KEYPAIR_PATH", std::nullopt}};
};

TEST_F(Loading, ByteOrderMarkIsDropped) {
  NodeConfig c = loader_default_config();
  c.node_id = "node-1";
  c.http_port = 9100;
  const std::string plain = put("plain.json", strict_text(c));
  const std::string bom = put("bom.json", "\xEF\xBB\xBF" + strict_text(c));
  Loader a, b;
  auto ra = a.loader.load_node_config(plain);
  CapturedLog logs;
  auto rb = b.loader.load_node_config(bom);
  ASSERT_TRUE(ra.has_value()) << ra.error();
  ASSERT_TRUE(rb.has_value()) << rb.error();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(rb->http_port, 9100);
  EXPECT_TRUE(logs.has("Successfully loaded config using direct deserialization", Level::info));
}

TEST_F(Loading, FileWithOnlyHttpPortIsReadKeyByKeyAfterTheStrictErrorIsLogged) {
  const std::string path = put("only.json", R"({"http_port": 9000})");
  Loader l;
  CapturedLog logs;
  auto r = l.loader.load_node_config(path);
  ASSERT_TRUE(r.has_value()) << r.error();
  NodeConfig expected = loader_default_config();
  expected.http_port = 9000;
  expected.node_id = util::base58_encode(key_from_byte(1).public_key);
  expected.node_ip = r->node_ip;
  EXPECT_EQ(*r, expected);
  EXPECT_TRUE(r->is_validator);

  std::size_t strict = logs.lines().size(), fallback = logs.lines().size();
  for (std::size_t i = 0; i < logs.lines().size(); ++i) {
    const std::string t = logs.lines()[i].text;
    if (t.find("Strict reading of " + path + " failed: missing field `port` at line 1 column") != std::string::npos) strict = i;
    if (t.find("Direct deserialization failed, trying manual field mapping...") != std::string::npos) fallback = i;
  }
  ASSERT_LT(strict, logs.lines().size());
  ASSERT_LT(fallback, logs.lines().size());
  EXPECT_LT(strict, fallback);
}

TEST_F(Loading, LenientReadingTable) {
  const auto v = nlohmann::json::parse(R"({
    "gossip_port": 7000, "udp_port": 7100, "port": 70000, "max_peers": -3, "http_port": 1.5,
    "bootstrap_nodes": ["bare", {"ip": "1.2.3.4", "quic": 9500, "udp": 9600, "http": 80}],
    "local_peers": {"not": "a list"},
    "gossip": {"max_gossip_message_size": "big"}, "network": {"query_timeout_secs": 20, "max_retries": 2},
    "identity": {"keypair_path": 7}, "fee_payer": {"keypair_path": "fee.bin"},
    "archival_mode": "yes", "is_validator": "no", "use_quic": false, "node_role": 5,
    "fee_max_change_bps": 4294967296, "equivocation_penalty_bps": 65535,
    "bootstrap_dns": ["a.example", 5, "b.example"]
  })");
  const NodeConfig c = read_node_config_lenient(v);
  const NodeConfig d = loader_default_config();
  EXPECT_EQ(c.udp_port, 7000);
  EXPECT_EQ(c.port, d.port);
  EXPECT_EQ(c.max_peers, d.max_peers);
  EXPECT_EQ(c.http_port, d.http_port);
  ASSERT_EQ(c.bootstrap_nodes.size(), 2u);
  EXPECT_EQ(c.bootstrap_nodes[0], (BootstrapNode{"127.0.0.1", 9001, 8001, std::nullopt}));
  EXPECT_EQ(c.bootstrap_nodes[1], (BootstrapNode{"1.2.3.4", 9500, 9600, 80}));
  EXPECT_TRUE(c.local_peers.empty());
  EXPECT_EQ(c.gossip, d.gossip);
  EXPECT_EQ(c.network, (NetworkConfig{20, 2}));
  EXPECT_EQ(c.stun, d.stun);
  EXPECT_FALSE(c.identity.has_value());
  EXPECT_EQ(c.fee_payer, (IdentityConfig{"fee.bin"}));
  EXPECT_FALSE(c.archival_mode.has_value());
  EXPECT_TRUE(c.is_validator);
  EXPECT_FALSE(c.use_quic);
  EXPECT_FALSE(c.node_role.has_value());
  EXPECT_FALSE(c.fee_max_change_bps.has_value());
  EXPECT_EQ(c.equivocation_penalty_bps, std::optional<std::uint16_t>(65535));
  EXPECT_EQ(c.bootstrap_dns, (std::vector<std::string>{"a.example", "b.example"}));

  // A file the strict form accepts ignores "gossip_port".
  auto text = nlohmann::json::parse(strict_text(loader_default_config()));
  text["node_id"] = "n";
  text["udp_port"] = 7100;
  text["gossip_port"] = 7000;
  Loader l;
  auto r = l.loader.load_node_config(put("strict.json", text.dump()));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->udp_port, 7100);
}

TEST_F(Loading, UnknownKeysAreWarnedOnceEach) {
  // Read strictly: the misspelt keys are skipped, each with one warning naming it.
  auto strict = nlohmann::json::parse(strict_text(loader_default_config()));
  strict["node_id"] = "n";
  strict["datadir"] = "elsewhere";
  strict["gossip_port"] = 7000;  // taken only by the key-by-key reading
  strict["gossip"]["max_message_size"] = 1;
  strict["bootstrap_nodes"] = nlohmann::json::parse(R"([{"ip": "1.2.3.4", "quic": 9001, "udp": 8001, "gosip": 1}])");
  strict["identity"] = {{"keypair_path", nullptr}, {"keypair_pat", "k.json"}};
  {
    Loader l;
    CapturedLog logs;
    const std::string path = put("strict.json", strict.dump());
    auto r = l.loader.load_node_config(path);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(logs.has("Successfully loaded config using direct deserialization", Level::info));
    for (const char* key : {"datadir", "gossip_port", "gossip.max_message_size", "bootstrap_nodes[0].gosip",
                            "identity.keypair_pat"}) {
      EXPECT_EQ(logs.count(fmt::format("Unknown configuration key `{}` in {} is ignored", key, path)), 1u) << key;
      EXPECT_TRUE(logs.has(fmt::format("Unknown configuration key `{}`", key), Level::warn)) << key;
    }
    EXPECT_EQ(logs.count("Unknown configuration key"), 5u);
  }
  // Read key by key: its aliases are known, the rest is still named.
  {
    Loader l;
    CapturedLog logs;
    auto r = l.loader.load_node_config(
        put("lenient.json", R"({"http_port": 9000, "gossip_port": 7000, "datadir": "x",
                                "bootstrap_nodes": [{"ip": "1.2.3.4", "gossip": 8100, "porrt": 1}]})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(logs.has("Direct deserialization failed", Level::info));
    EXPECT_EQ(logs.count("Unknown configuration key `datadir`"), 1u);
    EXPECT_EQ(logs.count("Unknown configuration key `bootstrap_nodes[0].porrt`"), 1u);
    EXPECT_EQ(logs.count("Unknown configuration key"), 2u);
  }
  // A file without unknown keys gets no such warning.
  Loader l;
  CapturedLog logs;
  ASSERT_TRUE(l.loader.load_node_config(put("clean.json", strict_text(loader_default_config()))).has_value());
  EXPECT_EQ(logs.count("Unknown configuration key"), 0u);
}

TEST_F(Loading, EmptyPathSettingEndsTheLoadBeforeTheKeyIsRead) {
  NodeConfig c = loader_default_config();
  c.node_id = "n";
  c.data_dir = "";
  c.identity = IdentityConfig{"validator.json"};
  write_file(dir_.sub("validator.json"), raw_keypair_text(key_from_byte(2)));
  Loader l(false);
  CapturedLog logs;
  auto r = l.loader.load_node_config(put("empty.json", strict_text(c)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("Configuration setting `data_dir` is an empty path"), 0u) << r.error();
  EXPECT_EQ(logs.count("[PRE-INIT]"), 0u);
  EXPECT_FALSE(l.cache.is_set());
}

TEST_F(Loading, ConfiguredKeyFileIsReadOnceForTheKeyPairAndTheNodeId) {
  NodeConfig c = loader_default_config();
  c.identity = IdentityConfig{"validator.json"};
  write_file(dir_.sub("validator.json"), raw_keypair_text(key_from_byte(2)));
  Loader l(false);
  CapturedLog logs;
  auto r = l.loader.load_node_config(put("key.json", strict_text(c)));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->node_id, util::base58_encode(key_from_byte(2).public_key));
  EXPECT_EQ(logs.count("[KEY LOAD] Loaded PLAINTEXT"), 1u);
}

TEST_F(Loading, MissingFileIsWrittenOnFirstRunAndReadStrictlyNextTime) {
  const std::string path = dir_.sub("sub/dir/config.json");
  {
    Loader l;
    auto r = l.loader.load_node_config(path);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->http_port, 8901);
    ASSERT_TRUE(r->node_ip.has_value());
    EXPECT_NE(*r->node_ip, "");
    EXPECT_TRUE(l.cache.is_set());
  }
  const std::string text = read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  auto strict = read_node_config_json(text);
  ASSERT_TRUE(strict.has_value()) << strict.error().to_string();
  EXPECT_EQ(strict->http_port, 8901);
  EXPECT_FALSE(strict->node_id.has_value());
  EXPECT_TRUE(strict->node_ip.has_value());

  Loader next;
  CapturedLog logs;
  auto r = next.loader.load_node_config(path);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->http_port, 8901);
  EXPECT_TRUE(logs.has("Successfully loaded config using direct deserialization", Level::info));
  EXPECT_EQ(logs.count("not found"), 0u);
}

TEST_F(Loading, CacheIsFilledOnlyByALoadWithAPath) {
  Loader l;
  auto minimal = l.loader.get_cached_config();
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->http_port, 8899);
  EXPECT_TRUE(minimal->bootstrap_nodes.empty());
  EXPECT_FALSE(l.cache.is_set());

  NodeConfig c = loader_default_config();
  c.node_id = "first";
  const std::string first = put("first.json", strict_text(c));
  c.node_id = "second";
  const std::string second = put("second.json", strict_text(c));
  ASSERT_TRUE(l.loader.load_node_config(first).has_value());
  ASSERT_TRUE(l.cache.is_set());
  auto again = l.loader.load_node_config(second);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->node_id, std::optional<std::string>("first"));
  EXPECT_EQ(l.loader.get_cached_config()->node_id, std::optional<std::string>("first"));
}

TEST_F(Loading, NodeIdBlankIsDerivedOtherwiseKeptAsWritten) {
  for (const auto& [written, expected] :
       {std::pair<std::string, std::string>{"  ", util::base58_encode(key_from_byte(1).public_key)}, {" id ", " id "}}) {
    NodeConfig c = loader_default_config();
    c.node_id = written;
    Loader l;
    auto r = l.loader.load_node_config(put("id.json", strict_text(c)));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->node_id, std::optional<std::string>(expected));
  }
}

TEST_F(Loading, DnsSeeds) {
  struct Case {
    std::string entry;
    std::optional<DnsSeed> seed;
  };
  const Case cases[] = {
      {"  ", std::nullopt},
      {"seed.example", DnsSeed{"seed.example", 9001, 8001, 8901}},
      {" 203.0.113.7:9100 ", DnsSeed{"203.0.113.7", 9100, 8001, 8901}},
      {"h:abc:+7000:70000:5", DnsSeed{"h", 9001, 7000, 8901}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dns_seed(c.entry), c.seed) << c.entry;

  NodeConfig c = loader_default_config();
  c.node_id = "n";
  c.bootstrap_nodes = {BootstrapNode{"203.0.113.8", 9001, 8001, std::nullopt}};
  c.bootstrap_dns = {"203.0.113.7:9100", "   ", "203.0.113.8:x", "203.0.113.7:9100:1:2"};
  Loader l;
  CapturedLog logs;
  auto r = l.loader.load_node_config(put("dns.json", strict_text(c)));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->bootstrap_nodes.size(), 2u);
  EXPECT_EQ(r->bootstrap_nodes[1], (BootstrapNode{"203.0.113.7", 9100, 8001, 8901}));
  EXPECT_TRUE(logs.has("DNS-seed: resolved 4 entries → +1 new bootstrap nodes", Level::info));
}

TEST_F(Loading, ValidatorWhoseConfiguredKeyDoesNotLoadIsRefused) {
  fs::create_directories("keys");
  write_file("keys/bad.bin", "0123456789");
  write_file("keys/good.bin", raw_keypair_text(key_from_byte(101)));
  struct Case {
    std::string key_path;
    bool validator;
    bool loads;
  };
  const Case cases[] = {
      {"keys/missing.bin", true, false}, {"keys/bad.bin", true, false},   {"keys/missing.bin", false, true},
      {"keys/bad.bin", false, true},     {"keys/good.bin", true, true},
  };
  for (const auto& c : cases) {
    NodeConfig config = loader_default_config();
    config.node_id = "n";
    config.identity = IdentityConfig{c.key_path};
    if (!c.validator) config.node_role = "rpc";
    Loader l(/*install_key=*/false);
    auto r = l.loader.load_node_config(put("v.json", strict_text(config)));
    EXPECT_EQ(r.has_value(), c.loads) << c.key_path << " validator=" << c.validator;
    if (!r) {
      EXPECT_NE(r.error().find("Refusing to start under a fallback identity"), std::string::npos) << r.error();
      EXPECT_FALSE(l.cache.is_set());
    }
    if (c.loads && c.key_path == "keys/good.bin") {
      EXPECT_TRUE(l.identity.has_node_keypair());
      EXPECT_EQ(l.identity.get_my_node_keypair().public_key, key_from_byte(101).public_key);
    }
  }
}

// A node key pair installed before the load (an early reader took the fallback) cannot be
// replaced; a validator whose configured key differs from it must not start under it.
TEST_F(Loading, ValidatorIsRefusedWhenAnotherNodeKeyPairIsAlreadyInstalled) {
  fs::create_directories("keys");
  write_file("keys/a.bin", raw_keypair_text(key_from_byte(1)));
  write_file("keys/b.bin", raw_keypair_text(key_from_byte(101)));
  struct Case {
    std::string key_path;
    bool validator;
    bool loads;
  };
  const Case cases[] = {{"keys/b.bin", true, false}, {"keys/a.bin", true, true}, {"keys/b.bin", false, true}};
  for (const auto& c : cases) {
    NodeConfig config = loader_default_config();
    config.node_id = "n";
    config.identity = IdentityConfig{c.key_path};
    if (!c.validator) config.node_role = "rpc";
    Loader l;  // key A installed
    auto r = l.loader.load_node_config(put("v.json", strict_text(config)));
    EXPECT_EQ(r.has_value(), c.loads) << c.key_path << " validator=" << c.validator;
    if (!r) {
      EXPECT_NE(r.error().find("Refusing to start under a fallback identity"), std::string::npos) << r.error();
      EXPECT_FALSE(l.cache.is_set());
    }
    EXPECT_EQ(l.identity.get_my_node_keypair().public_key, key_from_byte(1).public_key);
  }
}

// The role the unsafe-override gate sees decides here too: a validator named by the
// environment, not by the file, is refused as well.
TEST_F(Loading, ValidatorRoleFromTheEnvironmentIsRefusedWithABrokenKey) {
  NodeConfig config = loader_default_config();
  config.node_id = "n";
  config.is_validator = false;
  config.identity = IdentityConfig{"keys/missing.bin"};
  const std::string path = put("v.json", strict_text(config));
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool loads;
  };
  const Case cases[] = {{"NODE_TYPE", std::nullopt, true},
                        {"NODE_TYPE", "Validator", false},
                        {"NODE_TYPE", "fullnode", true},
                        {"VALIDATOR_KEYPAIR_PATH", "", false}};
  for (const auto& c : cases) {
    ScopedEnv one{{c.name, c.value}};
    Loader l(/*install_key=*/false);
    auto r = l.loader.load_node_config(path);
    EXPECT_EQ(r.has_value(), c.loads) << c.name << "=" << c.value.value_or("<unset>");
    if (!r) {
      EXPECT_NE(r.error().find("Refusing to start under a fallback identity"), std::string::npos) << r.error();
    }
  }
}

TEST_F(Loading, PortAndValidationFailuresEndTheLoad) {
  NodeConfig c = loader_default_config();
  c.node_id = "n";
  const std::string path = put("c.json", strict_text(c));
  util::SetOnce<NodeConfig> cache{"TEST_CONFIG"};
  NodeIdentity identity(cache);
  ConfigLoader failing(ConfigLoader::Deps{&cache, &identity, [](const nlohmann::json&) -> Result<network::AllocatedPorts> {
                                            return Err("HTTP port 8899 and all fallback ports unavailable");
                                          }});
  auto r = failing.load_node_config(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to allocate ports: HTTP port 8899 and all fallback ports unavailable");

  c.max_peers = 0;
  Loader l;
  auto v = l.loader.load_node_config(put("zero.json", strict_text(c)));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "max_peers must be > 0");
  EXPECT_FALSE(l.cache.is_set());
}

}  // namespace
}  // namespace velta::node
