// Genesis documents: parsing and normalisation, canonical JSON and the commitment, file
// location and the built-in commitment check.
#include <gtest/gtest.h>

#include "genesis/genesis.hpp"
#include "netparams/network.hpp"
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::genesis {
namespace {

using test::TempDir;
using test::TestGenesisDocs;
using test::write_file;

std::string canonical(std::string_view doc) {
  auto c = canonicalize_manifest_document(doc, "doc");
  EXPECT_TRUE(c) << doc;
  return c ? *c : std::string();
}

TEST(CanonicalJson, WritesSortedCompactText) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,false,null],"ab":{"y":"x","x":-5}})", R"({"a":[true,false,null],"ab":{"x":-5,"y":"x"},"b":1})"},
      // Keys sort by bytes: upper case first, a prefix before its extensions, UTF-8 last.
      {R"({"ab":1,"a":2,"B":3,"é":4})", R"({"B":3,"a":2,"ab":1,"é":4})"},
      // A repeated key keeps its last value.
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"  [ 1 ,\r\n\t2 ]\r\n", "[1,2]"},
      // Integers stay integers; every other number is the shortest float text.
      {"[18446744073709551615,-9223372036854775808,-0,123456789012345678]",
       "[18446744073709551615,-9223372036854775808,0,123456789012345678]"},
      {"[1e3,1.0,1.5,12.34,0.0001,1e21,1e-7,-0.0,18446744073709551616,-2.5e-300]",
       "[1000.0,1.0,1.5,12.34,0.0001,1e21,1e-7,-0.0,1.8446744073709552e19,-2.5e-300]"},
      // Strings: quote, backslash and control characters escaped; "/" and non-ASCII kept.
      {R"(["\u0001\b\t\n\f\r\"\\\/é\u00e9\u001f"])", "[\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/éé\\u001f\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.input), c.expected) << c.input;
}

TEST(CanonicalJson, RefusesTextThatIsNotJson) {
  auto c = canonicalize_manifest_document("{\"a\":1} x", kGenesisConfigLabel);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rfind("Failed to parse genesis validator config for canonical commitment: ", 0), 0u) << c.error();
}

TEST(Commitment, FollowsValuesNotFormatting) {
  TestGenesisDocs docs;
  auto base = parse_genesis_config(docs.config(), docs.accounts());
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(base->commitment.size(), 64u);

  // Re-indented, members reordered (the generic value sorts them), CRLF line ends.
  auto reformat = [](const std::string& text) {
    std::string out = json::parse_value(text)->dump(4);
    std::string crlf;
    for (char c : out) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    return crlf;
  };
  auto reformatted = parse_genesis_config(reformat(docs.config()), reformat(docs.accounts()));
  ASSERT_TRUE(reformatted) << reformatted.error();
  EXPECT_EQ(reformatted->commitment, base->commitment);
  EXPECT_EQ(reformatted->validators, base->validators);
  EXPECT_EQ(reformatted->accounts, base->accounts);

  std::string changed_value = docs.accounts();
  changed_value.replace(changed_value.find("1000"), 4, "1001");
  std::string ignored_member = docs.config();
  ignored_member.replace(ignored_member.find("\"index\":0"), 9, "\"index\":0,\"extra\":true");
  for (auto [config, accounts] : {std::pair{docs.config(), changed_value}, std::pair{ignored_member, docs.accounts()}}) {
    auto other = parse_genesis_config(config, accounts);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->commitment, base->commitment);
  }
}

TEST(ParseGenesisConfig, NormalisesValidatorEntries) {
  const std::string v = test::test_key(9);
  const std::string accounts = R"([{"name":"v","public_key":")" + v + R"(","balance":1000000000},)"
                               R"({"name":"vote","public_key":"vote","balance":0,"account_type":"vote","validator_identity":")" +
                               v + R"("}])";
  auto bare = parse_genesis_config(R"({"validators":[")" + v + R"("]})", accounts);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->validators, (std::vector<GenesisValidator>{{v, kDefaultValidatorStake, kDefaultValidatorBalance}}));

  auto full = parse_genesis_config(R"({"validators":[{"pubkey":")" + v + R"(","stake":100000000000}]})", accounts);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->validators, bare->validators);
  EXPECT_NE(full->commitment, bare->commitment);

  // A bare key of the built-in stake table takes its stake.
  const auto& table = netparams::built_in_network().stake_table;
  ASSERT_FALSE(table.empty());
  const std::string listed(table[0].pubkey);
  std::string listed_accounts = accounts;
  for (auto pos = listed_accounts.find(v); pos != std::string::npos; pos = listed_accounts.find(v)) {
    listed_accounts.replace(pos, v.size(), listed);
  }
  auto in_table = parse_genesis_config(R"({"validators":[")" + listed + R"("]})", listed_accounts);
  ASSERT_TRUE(in_table) << in_table.error();
  EXPECT_EQ(in_table->validators[0].stake, table[0].stake);
}

TEST(ParseGenesisConfig, RefusesMalformedDocuments) {
  TestGenesisDocs docs;
  const std::string v = docs.validator;
  std::string vote_other_case = docs.accounts();
  vote_other_case.replace(vote_other_case.find("\"account_type\":\"vote\""), 21, "\"account_type\":\"Vote\"");
  struct Case {
    std::string config;
    std::string accounts;
    std::string expected;  // the whole error, or its beginning when it ends with "..."
  };
  const Case cases[] = {
      // The empty set is refused before the account manifest is read.
      {R"({"validators":[]})", "not json", "genesis validator config contains an empty validator set"},
      {docs.config() + " x", docs.accounts(), "Failed to parse genesis validator config: ..."},
      {R"({"block":{}})", docs.accounts(), "Failed to parse genesis validator config: missing field `validators`..."},
      {R"({"validators":[5]})", docs.accounts(),
       "Failed to parse genesis validator config: data did not match any variant of untagged enum GenesisValidatorEntry"},
      {R"({"validators":[{"pubkey":"x"}]})", docs.accounts(),
       "Failed to parse genesis validator config: data did not match any variant of untagged enum GenesisValidatorEntry"},
      {docs.config(), docs.accounts() + "]", "Failed to parse genesis account config: ..."},
      {docs.config(), R"([{"name":"a","balance":1}])", "Failed to parse genesis account config: missing field `public_key`..."},
      {docs.config(), vote_other_case, "Unsupported genesis account type Vote for vote_" + v},
  };
  for (const auto& c : cases) {
    auto m = parse_genesis_config(c.config, c.accounts);
    ASSERT_FALSE(m) << c.config << " / " << c.accounts;
    if (c.expected.ends_with("...")) {
      std::string prefix = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_EQ(m.error().rfind(prefix, 0), 0u) << m.error();
    } else {
      EXPECT_EQ(m.error(), c.expected);
    }
  }
}

TEST(LocateGenesisFile, TriesOverrideThenDefaultLocations) {
  TempDir dir;
  test::ScopedCwd cwd(dir.path());
  test_support::ScopedEnv env(kGenesisPathVar, (dir / "missing.json").string());

  auto none = read_runtime_genesis_file(kGenesisPathVar, kGenesisConfigDefaultPath);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Runtime genesis manifest config/genesis.json not found (override with VELTA_GENESIS_PATH)");

  write_file(dir / "config/genesis.json", "{}");
  auto found = locate_genesis_manifest_file(kGenesisPathVar, kGenesisConfigDefaultPath);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, "config/genesis.json");
  EXPECT_EQ(found->text, "{}");

  // A directory is not a regular file; an existing override wins.
  std::filesystem::create_directories(dir / "a_dir");
  env.set(kGenesisPathVar, (dir / "a_dir").string());
  EXPECT_EQ(locate_genesis_manifest_file(kGenesisPathVar, kGenesisConfigDefaultPath)->path, "config/genesis.json");
  write_file(dir / "override.json", "[1]");
  env.set(kGenesisPathVar, (dir / "override.json").string());
  EXPECT_EQ(locate_genesis_manifest_file(kGenesisPathVar, kGenesisConfigDefaultPath)->text, "[1]");

  write_file(dir / "override.json", "\xff\xfe");
  auto bad = locate_genesis_manifest_file(kGenesisPathVar, kGenesisConfigDefaultPath);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to read runtime genesis manifest " + (dir / "override.json").string() +
                             ": stream did not contain valid UTF-8");
}

TEST(LoadGenesisManifest, AcceptsOnlyTheBuiltInCommitment) {
  TestGenesisDocs docs;
  ScopedTestGenesis scoped(docs.config(), docs.accounts());
  ASSERT_TRUE(scoped.ok()) << scoped.status().error();
  EXPECT_EQ(required_manifest_commitment(), embedded_genesis_manifest()->commitment);

  TempDir dir;
  const auto config_path = (dir / "g.json").string();
  const auto accounts_path = (dir / "a.json").string();
  test_support::ScopedEnv env({{kGenesisPathVar, config_path}, {kGenesisAccountsPathVar, accounts_path}});

  write_file(config_path, docs.config() + "\n");
  write_file(accounts_path, json::parse_value(docs.accounts())->dump(2));
  auto loaded = load_genesis_manifest();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *embedded_genesis_manifest());

  std::string edited = docs.accounts();
  edited.replace(edited.find("1000"), 4, "999");
  write_file(accounts_path, edited);
  auto refused = load_genesis_manifest();
  ASSERT_FALSE(refused);
  auto other = parse_genesis_config(docs.config() + "\n", edited);
  ASSERT_TRUE(other);
  EXPECT_EQ(refused.error(), "Runtime genesis manifest mismatch: " + config_path + " + " + accounts_path + " commit to " +
                                 other->commitment + ", but this binary requires " + required_manifest_commitment());
}

TEST(ScopedTestGenesis, RestoresThePreviousGenesis) {
  const std::string built_in = required_manifest_commitment();
  {
    ScopedTestGenesis bad("{}", "[]");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(required_manifest_commitment(), built_in);
    TestGenesisDocs docs;
    ScopedTestGenesis good(docs.config(), docs.accounts());
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(test_genesis_installed());
    EXPECT_NE(required_manifest_commitment(), built_in);
  }
  EXPECT_FALSE(test_genesis_installed());
  EXPECT_EQ(required_manifest_commitment(), built_in);
}

}  // namespace
}  // namespace velta::genesis
