// Consistency checks of the genesis validator list and account manifest.
#include <gtest/gtest.h>

#include <functional>

#include "genesis/manifest_checks.hpp"
#include "support.hpp"

namespace velta::genesis {
namespace {

struct Input {
  std::vector<GenesisValidator> validators;
  std::vector<GenesisAccount> accounts;
};

GenesisAccount account(std::string name, std::string key, std::uint64_t balance,
                       std::optional<std::string> type = std::nullopt,
                       std::optional<std::string> identity = std::nullopt) {
  GenesisAccount a;
  a.name = std::move(name);
  a.public_key = std::move(key);
  a.balance = balance;
  a.account_type = std::move(type);
  a.validator_identity = std::move(identity);
  return a;
}

// Validator V with its liquid (same key), vote and stake accounts, plus a treasury.
Input valid_input() {
  const std::string v = test::test_key(1);
  return Input{{{v, 10, 500}},
               {account("treasury", "T", 1000), account("v", v, 500),
                account("vote", "vote_" + v, 0, "vote", v), account("stake", "stake_" + v, 10, "stake", v)}};
}

// 32 bytes that are not an acceptable Ed25519 public key.
std::string off_curve_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0xff);
  return util::base58_encode(bytes);
}

TEST(ValidateGenesisManifest, AcceptsAValidManifest) {
  auto in = valid_input();
  EXPECT_TRUE(validate_genesis_manifest(in.validators, in.accounts));
  // Stake accounts are optional; an account without a type is liquid.
  in.accounts.pop_back();
  EXPECT_TRUE(validate_genesis_manifest(in.validators, in.accounts));
}

TEST(ValidateGenesisManifest, RefusesWithTheFirstProblem) {
  const std::string v = test::test_key(1);
  const std::string w = test::test_key(2);
  const std::string short_key = util::base58_encode(std::vector<std::uint8_t>(31, 5));
  const std::string off_curve = off_curve_key();
  struct Case {
    std::string label;
    std::function<void(Input&)> change;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no validators", [](Input& in) { in.validators.clear(); }, "Refusing an empty genesis validator set"},
      {"no accounts", [](Input& in) { in.accounts.clear(); }, "Refusing an empty genesis account manifest"},
      {"duplicate validator", [&](Input& in) { in.validators.push_back(in.validators[0]); },
       "Duplicate genesis validator " + v},
      {"zero stake", [](Input& in) { in.validators[0].stake = 0; }, "Genesis validator " + v + " has zero stake"},
      {"31-byte key", [&](Input& in) { in.validators[0].pubkey = short_key; },
       "Invalid genesis pubkey length for " + short_key + ": expected 32, got 31"},
      {"off-curve key", [&](Input& in) { in.validators[0].pubkey = off_curve; },
       "Invalid genesis pubkey " + off_curve + ": not a valid Ed25519 public key"},
      {"empty public key", [](Input& in) { in.accounts[0].public_key.clear(); },
       "Genesis account treasury has an empty public key"},
      {"duplicate account", [](Input& in) { in.accounts.push_back(in.accounts[0]); }, "Duplicate genesis account T"},
      {"vote without identity", [](Input& in) { in.accounts[2].validator_identity.reset(); },
       "Genesis vote account vote_" + v + " has no validator_identity"},
      {"vote for unknown validator", [&](Input& in) { in.accounts[2].validator_identity = w; },
       "Genesis vote account vote_" + v + " references unknown validator " + w},
      {"commission 100", [](Input& in) { in.accounts[2].commission = 100; }, ""},
      {"commission 101", [](Input& in) { in.accounts[2].commission = 101; },
       "Genesis vote account vote_" + v + " has commission above 100"},
      {"second vote account", [&](Input& in) { in.accounts.push_back(account("vote2", "vote2", 0, "vote", v)); },
       "Multiple genesis vote accounts for validator " + v},
      {"stake without identity", [](Input& in) { in.accounts[3].validator_identity.reset(); },
       "Genesis stake account stake_" + v + " has no validator_identity"},
      {"stake for unknown validator", [&](Input& in) { in.accounts[3].validator_identity = w; },
       "Genesis stake account stake_" + v + " references unknown validator " + w},
      {"largest stake balance", [](Input& in) {
         in.accounts[3].balance = 18'446'744'073'708'551'615ULL;
         in.accounts[0].balance = 0;
       },
       "Genesis total supply 18446744073708552115 exceeds MAX_SUPPLY 999999999000000000"},
      {"stake balance overflows reserve", [](Input& in) { in.accounts[3].balance = 18'446'744'073'708'551'616ULL; },
       "Genesis stake account stake_" + v + " balance overflows rent reserve"},
      {"other case of a type", [](Input& in) { in.accounts[2].account_type = "Vote"; },
       "Unsupported genesis account type Vote for vote_" + v},
      {"supply exactly at the cap", [](Input& in) { in.accounts[0].balance = MAX_SUPPLY - 510; }, ""},
      {"supply above the cap", [](Input& in) { in.accounts[0].balance = MAX_SUPPLY - 509; },
       "Genesis total supply 999999999000000001 exceeds MAX_SUPPLY 999999999000000000"},
      {"no liquid account", [](Input& in) { in.accounts.erase(in.accounts.begin() + 1); },
       "Genesis validator " + v + " has no liquid account in the account manifest"},
      {"liquid balance differs", [](Input& in) { in.accounts[1].balance = 501; },
       "Genesis validator " + v + " balance mismatch: validator config=500, account manifest=501"},
      {"no vote account", [](Input& in) { in.accounts.erase(in.accounts.begin() + 2); },
       "Genesis validator " + v + " has no vote account"},
      // An account-type problem is reported before a validator's missing vote account.
      {"type before missing vote", [](Input& in) { in.accounts[2].account_type = "other"; },
       "Unsupported genesis account type other for vote_" + v},
  };
  for (const auto& c : cases) {
    Input in = valid_input();
    c.change(in);
    auto st = validate_genesis_manifest(in.validators, in.accounts);
    if (c.expected.empty()) {
      EXPECT_TRUE(st) << c.label << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error(), c.expected) << c.label;
    }
  }
}

TEST(ValidateGenesisManifest, RefusesKeysThatAreNotBase58) {
  Input in = valid_input();
  in.validators[0].pubkey = "0OIl";
  auto st = validate_genesis_manifest(in.validators, in.accounts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Invalid genesis pubkey 0OIl: ", 0), 0u) << st.error();
}

}  // namespace
}  // namespace velta::genesis
