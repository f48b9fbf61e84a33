#include "contract/token_program.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velta::contract {
namespace {

using namespace token;

TokenMint mint_of(std::string address, std::optional<std::string> authority, std::optional<std::string> freeze,
                  u128 supply) {
  TokenMint m;
  m.address = std::move(address);
  m.mint_authority = std::move(authority);
  m.freeze_authority = std::move(freeze);
  m.supply = supply;
  m.decimals = 6;
  m.is_initialized = true;
  return m;
}

TokenAccount account_of(std::string address, std::string mint, std::string owner, u128 amount,
                        AccountState state = AccountState::Initialized) {
  TokenAccount a;
  a.address = std::move(address);
  a.mint = std::move(mint);
  a.owner = std::move(owner);
  a.amount = amount;
  a.state = state;
  return a;
}

// mint1 (alice mints and freezes), mint2 (alice mints, carol freezes); a_acc holds 100 of
// mint1 for alice with dave approved for 10.
TokenProgramState fixed_state() {
  TokenProgramState s;
  for (auto m : {mint_of("mint1", "alice", "alice", 1000), mint_of("mint2", "alice", "carol", 0)}) {
    s.mints.emplace(m.address, m);
  }
  TokenAccount a = account_of("a_acc", "mint1", "alice", 100);
  a.delegate = "dave";
  a.delegated_amount = 10;
  for (auto acc : {a, account_of("b_acc", "mint1", "bob", 5), account_of("frozen", "mint1", "alice", 50, AccountState::Frozen),
                   account_of("one", "mint1", "alice", 1), account_of("m2_acc", "mint2", "alice", 0)}) {
    s.accounts.emplace(acc.address, acc);
  }
  return s;
}

CreateToken create_token(std::string name, std::string symbol, std::uint8_t decimals = 6, u128 supply = 0) {
  return CreateToken{std::move(name), std::move(symbol), decimals, supply, "alice", std::nullopt, std::nullopt,
                     std::nullopt};
}
CreateToken with_uri(CreateToken c, std::optional<std::string> uri, std::optional<std::string> icon) {
  c.uri = std::move(uri);
  c.icon_url = std::move(icon);
  return c;
}

struct Step {
  std::string signer;
  TokenInstruction ix;
};
struct Case {
  const char* name;
  std::vector<Step> steps;  // every step but the last must succeed
  std::string expected;     // the last step's result or refusal
  bool refused;
};

const std::string kOk;  // placeholder for results checked elsewhere

TEST(TokenProgram, InstructionTable) {
  const std::string e_acute_33 = [] {
    std::string s;
    for (int i = 0; i < 33; ++i) s += "\xC3\xA9";
    return s;
  }();
  const std::string abc_mint = derive_symbol_mint_address("alice", "ABC", 6);
  const std::vector<Case> cases = {
      {"mint zero", {{"alice", MintTo{"mint1", "a_acc", 0, "alice"}}}, "minted:0", false},
      {"transfer zero", {{"alice", Transfer{"a_acc", "b_acc", 0, "alice"}}}, "transferred:0", false},
      {"transfer from frozen", {{"alice", Transfer{"frozen", "b_acc", 1, "alice"}}}, "Source account is frozen", true},
      {"transfer into frozen", {{"alice", Transfer{"a_acc", "frozen", 1, "alice"}}}, "Destination account is frozen", true},
      {"mint into frozen", {{"alice", MintTo{"mint1", "frozen", 1, "alice"}}}, "Account is frozen", true},
      {"burn from frozen", {{"alice", Burn{"frozen", "mint1", 5, "alice"}}}, "burned:5", false},
      {"delegate transfers above allowance", {{"dave", Transfer{"a_acc", "b_acc", 11, "dave"}}},
       "Insufficient delegated amount", true},
      {"delegate transfers its allowance", {{"dave", Transfer{"a_acc", "b_acc", 10, "dave"}}}, "transferred:10", false},
      {"delegate burns above allowance", {{"dave", Burn{"a_acc", "mint1", 11, "dave"}}}, "Insufficient delegated amount",
       true},
      {"delegate burns its allowance", {{"dave", Burn{"a_acc", "mint1", 10, "dave"}}}, "burned:10", false},
      {"stranger transfers", {{"eve", Transfer{"a_acc", "b_acc", 1, "eve"}}},
       "Not authorized to transfer from this account", true},
      {"approve above balance", {{"alice", Approve{"a_acc", "dave", 1000, "alice"}}}, "approved:dave:1000", false},
      {"close with balance 1", {{"alice", CloseAccount{"one", "x", "alice"}}},
       "Account still has balance — transfer or burn first", true},
      {"close empty", {{"alice", CloseAccount{"m2_acc", "x", "alice"}}}, "closed", false},
      {"capital Mint", {{"alice", SetAuthority{"mint1", "alice", std::nullopt, "Mint"}}},
       "Unknown authority type: Mint", true},
      {"removed mint authority",
       {{"alice", SetAuthority{"mint1", "alice", std::nullopt, "mint"}}, {"alice", MintTo{"mint1", "a_acc", 1, "alice"}}},
       "Invalid mint authority", true},
      {"close authority", {{"bob", SetAuthority{"b_acc", "bob", "carol", "close"}}}, "authority_set:close", false},
      {"freeze authority of another mint", {{"carol", FreezeAccount{"a_acc", "mint2", "carol"}}},
       "Account mint mismatch", true},
      {"thaw", {{"alice", ThawAccount{"frozen", "mint1", "alice"}}}, "thawed", false},
      {"second ABC", {{"alice", create_token("Alpha", "abc")}, {"alice", create_token("Alpha", "ABC")}},
       "Token with symbol 'ABC' already exists for this authority", true},
      {"ABC with other decimals", {{"alice", create_token("Alpha", "abc")}, {"alice", create_token("Alpha", "ABC", 7)}},
       kOk, false},
      {"sharp s in SetMetadata",
       {{"alice", SetMetadata{"mint1", "alice", std::nullopt, "stra\xC3\x9F" "e", std::nullopt}}},
       "Symbol must be 1–16 ASCII alphanumeric/underscore characters", true},
      {"name of 64", {{"alice", create_token(std::string(64, 'n'), "N64")}}, kOk, false},
      {"name of 65", {{"alice", create_token(std::string(65, 'n'), "N65")}},
       "Token name must be 1–64 printable characters", true},
      {"33 two-byte characters", {{"alice", create_token(e_acute_33, "E33")}},
       "Token name must be 1–64 printable characters", true},
      {"control character", {{"alice", create_token("a\xC2\x85z", "CC")}}, "Token name must be 1–64 printable characters",
       true},
      {"bare https icon", {{"alice", with_uri(create_token("I", "I1"), std::nullopt, "https://")}}, kOk, false},
      {"http icon", {{"alice", with_uri(create_token("I", "I2"), std::nullopt, "http://x.png")}},
       "Icon URL must use https:// and be at most 512 characters", true},
      {"bare ipfs uri", {{"alice", with_uri(create_token("U", "U1"), "ipfs://", std::nullopt)}}, kOk, false},
      {"empty uri", {{"alice", with_uri(create_token("U", "U2"), "", std::nullopt)}},
       "URI must use https:// or ipfs:// and be at most 256 characters", true},
      {"symbol with a dash", {{"alice", create_token("S", "a-b")}},
       "Symbol may only contain ASCII alphanumeric characters or underscore", true},
      {"decimals 19", {{"alice", create_token("D", "D19", 19)}}, "Decimals must be 0–18", true},
      {"authority differs in case", {{"alice", MintTo{"mint1", "a_acc", 1, "Alice"}}},
       "QMX authority mismatch for MintTo.authority: claimed=Alice but tx signer=alice", true},
      {"long texts cut at 12", {{"alice_the_first_signer", Revoke{"a_acc", "alice_the_second"}}},
       "QMX authority mismatch for Revoke.owner: claimed=alice_the_se but tx signer=alice_the_fi", true},
      {"initialize twice",
       {{"alice", InitializeMint{2, "alice", std::nullopt}}, {"alice", InitializeMint{2, "alice", std::nullopt}}},
       "Mint " + derive_mint_address("alice", 2) + " already exists", true},
      {"missing mint", {{"alice", CreateAccount{"nomint", "bob"}}}, "Mint nomint not found", true},
  };
  ASSERT_FALSE(abc_mint.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenProgramState s = fixed_state();
    Result<std::string> r = std::string();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      r = process_token_instruction(s, c.steps[i].ix, c.steps[i].signer);
      if (i + 1 < c.steps.size()) {
        ASSERT_TRUE(r) << r.error();
      }
    }
    ASSERT_EQ(!r, c.refused) << (r ? *r : r.error());
    if (c.expected.empty()) continue;
    EXPECT_EQ(r ? *r : r.error(), c.expected);
  }
}

TEST(TokenProgram, EffectsOnTheState) {
  TokenProgramState s = fixed_state();
  ASSERT_TRUE(process_token_instruction(s, Burn{"a_acc", "mint1", 10, "dave"}, "dave"));
  EXPECT_EQ(s.accounts.at("a_acc").amount, 90u);
  EXPECT_EQ(s.accounts.at("a_acc").delegated_amount, 0u);  // the delegate's allowance is spent
  EXPECT_EQ(s.mints.at("mint1").supply, 990u);
  ASSERT_TRUE(process_token_instruction(s, Burn{"a_acc", "mint1", 20, "alice"}, "alice"));
  EXPECT_EQ(s.accounts.at("a_acc").amount, 70u);

  ASSERT_TRUE(process_token_instruction(s, Transfer{"a_acc", "a_acc", 30, "alice"}, "alice"));
  EXPECT_EQ(s.accounts.at("a_acc").amount, 70u);  // to itself: unchanged

  ASSERT_TRUE(process_token_instruction(s, Revoke{"a_acc", "alice"}, "alice"));
  EXPECT_FALSE(s.accounts.at("a_acc").delegate);
  ASSERT_TRUE(process_token_instruction(s, CloseAccount{"m2_acc", "x", "alice"}, "alice"));
  EXPECT_FALSE(s.accounts.contains("m2_acc"));

  auto created = process_token_instruction(s, create_token("Al\"pha\\", "abc", 6, 500), "alice");
  ASSERT_TRUE(created) << created.error();
  const std::string mint = derive_symbol_mint_address("alice", "abc", 6);
  const std::string ata = derive_token_account_address("alice", mint);
  EXPECT_EQ(*created, fmt::format(R"({{"mint":"{}","token_account":"{}","symbol":"ABC","name":"Al\"pha\\","decimals":6,)"
                                  R"("initial_supply":500}})",
                                  mint, ata));
  EXPECT_EQ(s.mints.at(mint).symbol, "ABC");
  EXPECT_EQ(s.mints.at(mint).supply, 500u);
  EXPECT_EQ(s.accounts.at(ata).amount, 500u);
  EXPECT_EQ(s.accounts.at(ata).owner, "alice");

  auto sharp = process_token_instruction(s, create_token("Street", "stra\xC3\x9F" "e"), "alice");
  ASSERT_TRUE(sharp) << sharp.error();
  EXPECT_EQ(s.mints.at(derive_symbol_mint_address("alice", "STRASSE", 6)).symbol, "STRASSE");

  auto empty = process_token_instruction(s, create_token("Zero", "zero"), "alice");
  ASSERT_TRUE(empty);
  const std::string zero_mint = derive_symbol_mint_address("alice", "ZERO", 6);
  EXPECT_EQ(s.mints.at(zero_mint).supply, 0u);
  EXPECT_EQ(s.accounts.at(derive_token_account_address("alice", zero_mint)).amount, 0u);
}

TEST(TokenProgram, UpperCasingIsFullUnicode) {
  EXPECT_EQ(unicode_upper("abc_1"), "ABC_1");
  EXPECT_EQ(unicode_upper("stra\xC3\x9F" "e"), "STRASSE");  // ß -> SS
  EXPECT_EQ(unicode_upper("\xEF\xAC\x81"), "FI");              // ﬁ -> FI
  EXPECT_EQ(unicode_upper("\xC4\xB1"), "I");                   // ı -> I
  EXPECT_EQ(derive_symbol_mint_address("a", "abc", 1), derive_symbol_mint_address("a", "ABC", 1));
  EXPECT_NE(derive_symbol_mint_address("a", "abc", 1), derive_symbol_mint_address("a", "abc", 2));
  EXPECT_TRUE(has_control_char("a\x7F"));
  EXPECT_TRUE(has_control_char("\xC2\x9F"));
  EXPECT_FALSE(has_control_char("\xC2\xA0"));  // U+00A0 is printable here
}

}  // namespace
}  // namespace velta::contract
