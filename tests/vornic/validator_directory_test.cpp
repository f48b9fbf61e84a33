#include "vornic/validator_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "genesis/genesis.hpp"
#include "testing/scoped_env.hpp"

namespace velta::vornic {
namespace {

TEST(GenesisValidators, StakesAndIdsOfTheManifest) {
  auto manifest = genesis::embedded_genesis_manifest();
  ASSERT_FALSE(manifest->validators.empty());
  std::vector<std::string> ids;
  for (const auto& v : manifest->validators) {
    EXPECT_EQ(genesis_stake(v.pubkey), v.stake);
    EXPECT_TRUE(is_genesis_validator(v.pubkey));
    ids.push_back(v.pubkey);
  }
  EXPECT_EQ(genesis_validator_ids(), ids);
  std::string other_case = ids[0];
  for (char& c : other_case) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  EXPECT_EQ(genesis_stake(other_case), std::nullopt);
  EXPECT_EQ(genesis_stake(""), std::nullopt);
}

TEST(VotingDisabled, SwitchesAndZeroSelfStake) {
  test_support::ScopedEnv env{{"VELTA_NO_VOTING", std::nullopt},
                              {"VELTA_DISABLE_VOTING", std::nullopt},
                              {"VELTA_RPC_OBSERVER", std::nullopt},
                              {"VALIDATOR_SELF_STAKE", std::nullopt}};
  EXPECT_FALSE(voting_disabled());
  for (const char* v : {"0", "+0", "000"}) {
    env.set("VALIDATOR_SELF_STAKE", v);
    EXPECT_TRUE(voting_disabled()) << v;
  }
  for (const char* v : {"", "-0", " 0", "5", "18446744073709551616"}) {
    env.set("VALIDATOR_SELF_STAKE", v);
    EXPECT_FALSE(voting_disabled()) << v;
  }
  env.unset("VALIDATOR_SELF_STAKE");
  for (const char* name : {"VELTA_NO_VOTING", "VELTA_DISABLE_VOTING", "VELTA_RPC_OBSERVER"}) {
    for (const char* v : {"1", "on", "YES"}) {
      env.set(name, v);
      EXPECT_TRUE(voting_disabled()) << name << "=" << v;
    }
    for (const char* v : {"True", "Yes", "On", " 1", "1 "}) {
      env.set(name, v);
      EXPECT_FALSE(voting_disabled()) << name << "=" << v;
    }
    env.unset(name);
  }
}

TEST(ParseValidatorPubkey, ErrorTexts) {
  EXPECT_EQ(parse_validator_pubkey("").error(), "validator pubkey must be 32 bytes, got 0");
  auto bad = parse_validator_pubkey("ab0c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid validator pubkey base58: ")) << bad.error();
  EXPECT_EQ(parse_validator_pubkey(std::string(31, '1')).error(), "validator pubkey must be 32 bytes, got 31");
}

}  // namespace
}  // namespace velta::vornic
