#include "contract/token_op.hpp"

#include <gtest/gtest.h>

#include <set>

#include "contract/token_program.hpp"

namespace velta::contract {
namespace {

using namespace token;

// mint1 (authority alice) with alice's account src (100) and bob's account dst (0).
TokenProgramState op_state() {
  TokenProgramState s;
  TokenMint m;
  m.address = "mint1";
  m.mint_authority = "alice";
  m.is_initialized = true;
  m.supply = 100;
  s.mints.emplace("mint1", m);
  for (auto [id, owner, amount] : {std::tuple{"src", "alice", 100}, std::tuple{"dst", "bob", 0}}) {
    TokenAccount a;
    a.address = id;
    a.mint = "mint1";
    a.owner = owner;
    a.amount = static_cast<u128>(amount);
    a.state = AccountState::Initialized;
    s.accounts.emplace(id, a);
  }
  return s;
}

std::set<std::string> keys_of(const std::vector<TokenKvWrite>& writes) {
  std::set<std::string> keys;
  for (const auto& w : writes) keys.insert(w.key);
  return keys;
}

TEST(ExecuteTokenOp, WriteSets) {
  const std::string new_mint = derive_mint_address("alice", 3);
  const std::string token_mint = derive_symbol_mint_address("alice", "TOK", 0);
  const std::string token_ata = derive_token_account_address("alice", token_mint);
  struct Row {
    const char* name;
    TokenInstruction ix;
    std::set<std::string> keys;
  };
  const std::vector<Row> rows = {
      {"transfer", Transfer{"src", "dst", 5, "alice"}, {"qmx_acct:dst", "qmx_acct:src"}},
      {"mint to", MintTo{"mint1", "dst", 5, "alice"}, {"qmx_acct:dst", "qmx_mint:mint1"}},
      {"initialize mint", InitializeMint{3, "alice", std::nullopt}, {"qmx_mint:" + new_mint}},
      {"create token", CreateToken{"Tok", "tok", 0, 9, "alice", std::nullopt, std::nullopt, std::nullopt},
       {"qmx_mint:" + token_mint, "qmx_acct:" + token_ata}},
      {"close account", CloseAccount{"dst", "x", "bob"}, {"qmx_acct:dst"}},
      {"set authority close", SetAuthority{"src", "alice", "carol", "close"}, {"qmx_acct:src"}},
      {"set authority mint", SetAuthority{"mint1", "alice", "carol", "mint"}, {"qmx_mint:mint1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TokenProgramState first = op_state();
    TokenProgramState second = op_state();
    const std::string signer = std::holds_alternative<CloseAccount>(row.ix) ? "bob" : "alice";
    auto a = execute_token_op(first, row.ix, signer);
    auto b = execute_token_op(second, row.ix, signer);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b);
    EXPECT_EQ(keys_of(a->writes), row.keys);
    EXPECT_EQ(a->writes, b->writes);  // fresh copies give the same set
    for (const auto& w : a->writes) {
      const std::string_view id = std::string_view(w.key).substr(9);
      if (w.key.starts_with(kTokenMintKeyPrefix)) {
        EXPECT_EQ(w.value, *encode_token_mint(first.mints.at(std::string(id))));
      } else if (first.accounts.contains(std::string(id))) {
        EXPECT_EQ(w.value, *encode_token_account(first.accounts.at(std::string(id))));
      } else {
        EXPECT_TRUE(w.value.empty());  // the closed account's deletion
      }
    }
  }
}

TEST(ExecuteTokenOp, RefusalGivesTheMessageAndNoWrites) {
  TokenProgramState s = op_state();
  auto r = execute_token_op(s, Transfer{"src", "dst", 101, "alice"}, "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Insufficient balance");
}

}  // namespace
}  // namespace velta::contract
