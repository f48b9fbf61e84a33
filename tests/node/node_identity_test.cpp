#include "node/node_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "crypto/key_test_support.hpp"
#include "testing/scoped_env.hpp"
#include "node/config_json.hpp"
#include "node/config_keypair.hpp"
#include "node/config_loader.hpp"
#include "node/node_id.hpp"
#include "util/base58.hpp"

namespace velta::node {
namespace {

namespace fs = std::filesystem;
using keytest::CwdGuard;
using keytest::key_from_byte;
using keytest::raw_keypair_text;
using keytest::CapturedLog;
using keytest::mode_of;
using keytest::read_file;
using keytest::TempDir;
using keytest::write_file;
using velta::test_support::ScopedEnv;
using Level = util::log::Level;

const KeyPair& key_a() {
  static const KeyPair k = key_from_byte(1);
  return k;
}
const KeyPair& key_b() {
  static const KeyPair k = key_from_byte(101);
  return k;
}

std::string b58(const KeyPair& kp) { return util::base58_encode(kp.public_key); }

NodeConfig config_with_key(const std::string& path) {
  NodeConfig c = loader_default_config();
  c.identity = IdentityConfig{path};
  return c;
}

// Every test runs in a fresh directory with its own key directory, plaintext keys allowed
// and no passphrase, so that no fallback identity ends the process.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override { crypto::set_key_passphrase_for_testing(std::nullopt); }
  void TearDown() override { crypto::set_key_passphrase_for_testing(std::nullopt); }

  TempDir dir_;
  CwdGuard cwd_{dir_.path()};
  ScopedEnv env_{{kKeyDirVar, "data/keys"},
                {crypto::kAllowPlaintextKeysVar, "1"},
                {kTargetNodeIdVar, std::nullopt},
                {kNodeIdVar, std::nullopt}};
  util::SetOnce<NodeConfig> cache_{"TEST_CONFIG"};
};

TEST_F(Identity, SecondInstallKeepsTheFirstKeyPair) {
  NodeIdentity identity(cache_);
  EXPECT_TRUE(identity.init_global_node_keypair(key_a()));
  CapturedLog logs;
  EXPECT_FALSE(identity.init_global_node_keypair(key_b()));
  EXPECT_EQ(logs.count("[KEYPAIR INIT] Global node keypair already initialized, cannot override"), 1u);
  EXPECT_EQ(b58(identity.get_my_node_keypair()), b58(key_a()));
}

TEST_F(Identity, FirstReaderCreatesTheFallbackFileAndARestartReadsIt) {
  CapturedLog logs;
  NodeIdentity first(cache_);
  const KeyPair key = first.get_my_node_keypair();
  EXPECT_TRUE(logs.has("[IDENTITY CRITICAL] get_my_node_keypair() called BEFORE config load", Level::warn));
  EXPECT_TRUE(logs.has("[NODE IDENTITY] Using legacy node keypair", Level::warn));
  EXPECT_EQ(logs.count("[SECURITY]"), 3u);
  EXPECT_EQ(logs.count("be-quiet"), 0u);

  const std::string file = "data/keys/fallback_node_keypair.bin";
  EXPECT_EQ(read_file(file), raw_keypair_text(key));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of("data/keys"), 0700u);

  NodeIdentity restarted(cache_);
  EXPECT_EQ(b58(restarted.get_my_node_keypair()), b58(key));
}

TEST_F(Identity, WithAPassphraseTheFallbackFileIsEncrypted) {
  crypto::set_key_passphrase_for_testing("fallback pass");
  NodeIdentity first(cache_);
  const KeyPair key = first.get_my_node_keypair();
  const std::string text = read_file(fallback_keypair_path());
  EXPECT_NE(text.find("\"encrypted\": true"), std::string::npos);
  EXPECT_EQ(text.find(raw_keypair_text(key).substr(0, 32)), std::string::npos);

  NodeIdentity restarted(cache_);
  EXPECT_EQ(b58(restarted.get_my_node_keypair()), b58(key));
}

TEST_F(Identity, FallbackFilesThatAreReplacedAndThoseThatAreNot) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool replaced;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"ten-bytes", [](const std::string& p) { write_file(p, "0123456789"); }, true,
       "Persistent keypair bytes invalid"},
      {"encrypted-no-passphrase",
       [](const std::string& p) { write_file(p, R"({"version": 2, "encrypted": true, "salt": "00"})"); }, false,
       "Cannot decrypt persistent keypair at"},
      {"unreadable", [](const std::string& p) { fs::create_directories(fs::path(p) / "x"); }, false,
       "Failed to read persistent validator keypair"},
  };
  for (const auto& c : cases) {
    ScopedEnv dir{{kKeyDirVar, (dir_.path() / c.name).string()}};
    fs::create_directories(dir_.path() / c.name);
    const std::string path = fallback_keypair_path();
    c.make(path);
    const bool was_file = fs::is_regular_file(path);
    const std::string before = was_file ? read_file(path) : "";
    CapturedLog logs;
    NodeIdentity identity(cache_);
    const KeyPair key = identity.get_my_node_keypair();
    EXPECT_TRUE(logs.has(c.log, Level::error)) << c.name;
    if (c.replaced) {
      EXPECT_EQ(read_file(path), raw_keypair_text(key)) << c.name;
    } else {
      EXPECT_EQ(fs::is_regular_file(path), was_file) << c.name;
      if (was_file) {
        EXPECT_EQ(read_file(path), before) << c.name;
      }
    }
  }
}

class IdentityDeathTest : public Identity {
 protected:
  void SetUp() override {
    Identity::SetUp();
    GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's directory
  }
};

TEST_F(IdentityDeathTest, FallbackWithForeignPublicHalfStopsTheProcessAndStaysUnchanged) {
  fs::create_directories("data/keys");
  const std::string frank = raw_keypair_text(key_a()).substr(0, 32) + raw_keypair_text(key_b()).substr(32);
  write_file(fallback_keypair_path(), frank);
  EXPECT_EXIT(
      {
        keytest::log_to_stderr();
        NodeIdentity identity(cache_);
        (void)identity.get_my_node_keypair();
      },
      ::testing::ExitedWithCode(1), "FATAL: Persistent keypair at data/keys/fallback_node_keypair.bin failed "
                                    "self-consistency check: .*Frankenstein");
  EXPECT_EQ(read_file(fallback_keypair_path()), frank);
}

TEST_F(IdentityDeathTest, GenesisKeyFileThatIsNotAnArrayEndsTheProcess) {
  fs::create_directories("data/keys");
  write_file(genesis_keypair_path(), R"({"keypair": {}})");
  EXPECT_EXIT(
      {
        keytest::log_to_stderr();
        (void)load_genesis_keypair();
      },
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] context=Genesis Key code=1 detail=keypair field must be a JSON array");
}

TEST_F(Identity, IdentityKeyPairFallsBackWithOneWarningAndIsRememberedOnceLoaded) {
  {
    NodeIdentity identity(cache_);
    identity.init_global_node_keypair(key_a());
    CapturedLog logs;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b58(identity.load_identity_keypair()), b58(key_a()));
    EXPECT_EQ(logs.count("[IDENTITY] No identity key configured; falling back to legacy node keypair"), 1u);
  }
  const std::string path = dir_.sub("b.bin");
  util::SetOnce<NodeConfig> cache{"TEST_CONFIG"};
  cache.set(config_with_key(path));
  NodeIdentity identity(cache);
  identity.init_global_node_keypair(key_a());
  CapturedLog logs;
  EXPECT_EQ(b58(identity.load_identity_keypair()), b58(key_a()));  // file not there yet
  EXPECT_EQ(b58(identity.load_identity_keypair()), b58(key_a()));
  EXPECT_EQ(logs.count("[IDENTITY] Failed to load identity keypair from " + path), 2u);  // tried each time
  write_file(path, raw_keypair_text(key_b()));
  EXPECT_EQ(b58(identity.load_identity_keypair()), b58(key_b()));
  fs::remove(path);
  EXPECT_EQ(b58(identity.load_identity_keypair()), b58(key_b()));  // remembered
  EXPECT_EQ(b58(identity.get_my_node_keypair()), b58(key_a()));
}

TEST_F(Identity, ConfiguredValidatorKeyLogsItsShortId) {
  const std::string path = dir_.sub("a.bin");
  write_file(path, raw_keypair_text(key_a()));
  cache_.set(config_with_key(path));
  NodeIdentity identity(cache_);
  CapturedLog logs;
  auto key = identity.load_validator_keypair_from_config();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(logs.has("✅ [NODE IDENTITY] Node ID = Validator ID: " + b58(key_a()).substr(0, 8), Level::info));
  for (const auto& l : logs.lines()) {
    if (l.text.find("Validator ID: ") != std::string::npos) {
      EXPECT_EQ(l.text.size(), l.text.find("ID: ") + 4 + 8);
    }
  }
}

// ---- configured key-pair lookup ----

TEST_F(Identity, KeyPathResolution) {
  write_file("here.bin", "x");
  EXPECT_EQ(resolve_key_path("here.bin"), std::optional<std::string>("here.bin"));
  EXPECT_EQ(resolve_key_path(dir_.sub("here.bin")), std::optional<std::string>(dir_.sub("here.bin")));
  EXPECT_EQ(resolve_key_path("nowhere.bin"), std::nullopt);
  EXPECT_EQ(resolve_key_path(dir_.sub("nowhere.bin")), std::nullopt);

  CapturedLog logs;
  EXPECT_FALSE(load_config_keypair(loader_default_config()).has_value());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Identity, EarlyLookupSkipsAnUnparsableFileAndTakesTheNextCandidate) {
  fs::create_directories("config");
  fs::create_directories("keys");
  write_file("keys/b.bin", raw_keypair_text(key_b()));
  write_file("config.json", "{ not json");
  write_file("config/config.json", write_node_config_pretty(config_with_key("keys/b.bin")));
  CapturedLog logs;
  auto key = resolve_identity_keypair_early();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(b58(*key), b58(key_b()));
  EXPECT_TRUE(logs.has("[CONFIG] Failed to parse config.json while resolving identity keypair:", Level::warn));
  EXPECT_TRUE(logs.has("Loaded identity keypair from config/config.json before CONFIG_CACHE initialization",
                       Level::info));

  // The lazy initialiser finds the same key through the on-disk configuration.
  NodeIdentity identity(cache_);
  EXPECT_EQ(b58(identity.get_my_node_keypair()), b58(key_b()));
}

// ---- genesis key pair and key directory ----

TEST_F(Identity, GenesisKeyFileTable) {
  std::vector<std::string> bytes;
  for (unsigned char c : raw_keypair_text(key_a())) bytes.push_back(std::to_string(c));
  auto doc = [](std::vector<std::string> e) {
    std::string out = "{\"keypair\": [";
    for (std::size_t i = 0; i < e.size(); ++i) out += (i ? "," : "") + e[i];
    return out + "]}";
  };
  auto with = [&](std::size_t i, const std::string& v) {
    auto e = bytes;
    e[i] = v;
    return doc(e);
  };
  const std::string frank = raw_keypair_text(key_a()).substr(0, 32) + raw_keypair_text(key_b()).substr(32);
  std::vector<std::string> frank_bytes;
  for (unsigned char c : frank) frank_bytes.push_back(std::to_string(c));

  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    enum { Key, Ephemeral, Error } outcome;
    std::string text;  // error beginning or log part
  };
  const std::vector<Case> cases = {
      {"valid", doc(bytes), Case::Key, ""},
      {"missing", std::nullopt, Case::Ephemeral, "genesis_keypair.json missing at"},
      {"short", doc({bytes.begin(), bytes.end() - 1}), Case::Ephemeral, "expected 64 bytes, got 63"},
      {"object", R"({"keypair": {}})", Case::Error, "keypair field must be a JSON array"},
      {"not-json", "{", Case::Error, "Invalid JSON in "},
      {"minus-one", with(3, "-1"), Case::Error, "Non-u64 in keypair"},
      {"fraction", with(3, "1.5"), Case::Error, "Non-u64 in keypair"},
      {"text", with(3, "\"1\""), Case::Error, "Non-u64 in keypair"},
      {"above-255", with(3, "300"), Case::Error, "keypair byte out of range: 300"},
      {"foreign-public", doc(frank_bytes), Case::Error, "❌ Keypair self-consistency check FAILED"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.sub(c.name + ".json");
    if (c.content) write_file(path, *c.content);
    CapturedLog logs;
    auto r = read_genesis_keypair_file(path);
    switch (c.outcome) {
      case Case::Key:
        ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
        EXPECT_EQ(b58(**r), b58(key_a()));
        break;
      case Case::Ephemeral:
        ASSERT_TRUE(r.has_value() && !r->has_value()) << c.name;
        EXPECT_TRUE(logs.has(c.text, Level::error)) << c.name;
        break;
      case Case::Error:
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << c.name << ": " << r.error();
        break;
    }
  }
}

TEST_F(Identity, KeysDirectoryIsCreatedPrivate) {
  ScopedEnv env{{kKeyDirVar, "a/b/keys"}};
  ASSERT_TRUE(ensure_keys_directory().has_value());
  EXPECT_EQ(mode_of("a/b/keys"), 0700u);
  ASSERT_TRUE(ensure_keys_directory().has_value());
  write_file("a/file", "x");
  ScopedEnv file{{kKeyDirVar, "a/file/keys"}};
  auto st = ensure_keys_directory();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().rfind("Failed to create keys directory: ", 0), 0u);
}

// ---- node id ----

TEST_F(Identity, NodeIdPrecedence) {
  const std::string derived = b58(key_a());
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> target;
    std::optional<std::string> node_id;
    std::string expected;
  };
  const Case cases[] = {
      {"cfg", "env", "n", "cfg"},
      {" a b ", std::nullopt, std::nullopt, " a b "},
      {"   ", std::nullopt, "n1", "n1"},
      {std::nullopt, std::nullopt, "n1", "n1"},
      {std::nullopt, "t1", "n1", "t1"},
      {std::nullopt, "  ", "n2", derived},
      {std::nullopt, std::nullopt, std::nullopt, derived},
  };
  for (const auto& c : cases) {
    util::SetOnce<NodeConfig> cache{"TEST_CONFIG"};
    if (c.configured) {
      NodeConfig config = loader_default_config();
      config.node_id = c.configured;
      cache.set(config);
    }
    NodeIdentity identity(cache);
    identity.init_global_node_keypair(key_a());
    NodeIdSource source(cache, identity);
    ScopedEnv env{{kTargetNodeIdVar, c.target}, {kNodeIdVar, c.node_id}};
    EXPECT_EQ(source.get_node_id(), c.expected) << c.configured.value_or("-") << "/" << c.target.value_or("-");
  }
}

TEST_F(Identity, NodeIdMemoServesOnlyCallsWithoutEnvironment) {
  NodeIdentity identity(cache_);
  identity.init_global_node_keypair(key_a());
  NodeIdSource source(cache_, identity);
  {
    ScopedEnv env{{kNodeIdVar, "n1"}};
    EXPECT_EQ(source.get_node_id(), "n1");
  }
  EXPECT_EQ(source.get_node_id(), "n1");
  {
    ScopedEnv env{{kTargetNodeIdVar, "t2"}};
    EXPECT_EQ(source.get_node_id(), "t2");
  }
  EXPECT_EQ(source.get_node_id(), "n1");

  NodeIdSource derived(cache_, identity);
  CapturedLog logs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(derived.get_node_id(), b58(key_a()));
  EXPECT_EQ(logs.count("node_id not found in config/env; falling back to validator pubkey-derived ID"), 1u);
}

TEST_F(Identity, KeyPairForNodeIdFallsBackToTheIdentityKey) {
  NodeIdentity identity(cache_);
  identity.init_global_node_keypair(key_a());
  CapturedLog logs;
  EXPECT_EQ(b58(keypair_for_node_id(loader_default_config(), identity)), b58(key_a()));
  EXPECT_TRUE(logs.has("[CONFIG] Using fallback node keypair (may cause ID mismatches)", Level::warn));

  const std::string path = dir_.sub("b.bin");
  write_file(path, raw_keypair_text(key_b()));
  EXPECT_EQ(b58(keypair_for_node_id(config_with_key(path), identity)), b58(key_b()));
}

}  // namespace
}  // namespace velta::node
