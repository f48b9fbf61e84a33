#include "contract/storage/token_state.hpp"

#include <gtest/gtest.h>

#include <array>

#include "contract/store_fixture.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::contract {
namespace {

std::size_t opt_len(const std::optional<std::string>& s) { return s ? 9 + s->size() : 1; }

TokenMint full_mint() {
  return TokenMint{"mintA", "auth", 12345, 9, true, std::nullopt, "Name", "SYM", "https://u", std::nullopt};
}
TokenAccount full_account() {
  return TokenAccount{"accA", "mintA", "owner", 77, "deleg", 5, AccountState::Frozen, std::nullopt};
}

TEST(TokenRecords, LengthsAndRoundTrips) {
  const TokenMint mints[] = {full_mint(), TokenMint{}, TokenMint{"m", "a", 1, 0, true, "f", "n", "s", "u", "i"}};
  for (const TokenMint& m : mints) {
    Bytes bytes = *encode_token_mint(m);
    EXPECT_EQ(bytes.size(), 26 + m.address.size() + opt_len(m.mint_authority) + opt_len(m.freeze_authority) +
                                opt_len(m.name) + opt_len(m.symbol) + opt_len(m.uri) + opt_len(m.icon_url));
    EXPECT_EQ(bytes.capacity(), bytes.size());
    EXPECT_EQ(*decode_token_mint(bytes), m);
  }
  const TokenAccount accounts[] = {full_account(), TokenAccount{}};
  for (const TokenAccount& a : accounts) {
    Bytes bytes = *encode_token_account(a);
    EXPECT_EQ(bytes.size(), 60 + a.address.size() + a.mint.size() + a.owner.size() + opt_len(a.delegate) +
                                opt_len(a.close_authority));
    EXPECT_EQ(*decode_token_account(bytes), a);
  }
  Bytes bad_state = *encode_token_account(full_account());
  const std::size_t state_at = bad_state.size() - 1 - 4;  // before the absent close authority
  ASSERT_EQ(bad_state[state_at], 2);
  bad_state[state_at] = 3;
  EXPECT_FALSE(decode_token_account(bad_state));
}

class TokenStateStore : public test::FamilyStoreTest {
 protected:
  TokenStateStore() : FamilyStoreTest("contract_kv") {}
};

TEST_F(TokenStateStore, LoadSkipsWhatDoesNotDecodeOrMatch) {
  auto db = open(true);
  const Bytes mint = *encode_token_mint(full_mint());
  const Bytes account = *encode_token_account(full_account());
  Bytes cut = mint;
  cut.resize(8 + full_mint().address.size() + 1 + 8 + 4 + 16 + 1 + 1);  // ends after is_initialized
  Bytes state3 = account;
  state3[state3.size() - 5] = 3;
  put(*db, "qmx_mint:good", mint);
  put(*db, "qmx_mint:", mint);  // 9 bytes: a mint under the empty id
  put(*db, "qmx_mint", mint);   // 8 bytes: ignored
  put(*db, "qmx_mintX1", mint);
  put(*db, "qmx_mint:cut", cut);
  put(*db, "qmx_acct:good", account);
  put(*db, "qmx_acct:state3", state3);
  put(*db, "contractX:key", account);

  test_support::CapturedLog log("info");
  TokenProgramState s;
  s.mints.emplace("stale", TokenMint{});
  load_token_state(s, *db);
  EXPECT_EQ(s.mints.size(), 2u);
  EXPECT_EQ(s.mints.at("good"), full_mint());
  EXPECT_TRUE(s.mints.contains(""));
  EXPECT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts.at("good"), full_account());
  EXPECT_TRUE(log.contains("Loaded 2 mints, 1 token accounts from DB"));

  ASSERT_TRUE(db->del(db->cf("contract_kv"), "qmx_mint:good"));
  load_token_state(s, *db);
  EXPECT_FALSE(s.mints.contains("good"));
}

TEST_F(TokenStateStore, SaveWritesEveryRecordAndNeedsTheFamily) {
  auto db = open(true);
  test_support::CapturedLog log("debug");
  ASSERT_TRUE(save_token_state(TokenProgramState{}, *db));
  EXPECT_TRUE(log.contains("Persisted 0 mints, 0 accounts to DB"));
  EXPECT_TRUE(*db->has_entries(db->cf("contract_kv")) == false);

  TokenProgramState s;
  s.mints.emplace("mintA", full_mint());
  s.accounts.emplace("accA", full_account());
  ASSERT_TRUE(save_token_state(s, *db));
  TokenProgramState loaded;
  load_token_state(loaded, *db);
  EXPECT_EQ(loaded, s);

  auto bare = open(false);
  EXPECT_EQ(save_token_state(s, *bare).error(), "CONTRACT_KV_CF not found");
  load_token_state(loaded, *bare);
  EXPECT_TRUE(loaded.mints.empty());
  EXPECT_TRUE(loaded.accounts.empty());
}

TEST_F(TokenStateStore, ProgramIsRegisteredOnceAndReloadedUnderItsLock) {
  auto db = open(true);
  put(*db, "qmx_mint:mintA", *encode_token_mint(full_mint()));
  std::shared_ptr<QmxProgram> program = init_token_program();
  ASSERT_TRUE(program);
  EXPECT_EQ(init_token_program(), program);
  EXPECT_EQ(qmx_program_state(), program);
  EXPECT_FALSE(set_qmx_program(std::make_shared<QmxProgram>()));
  EXPECT_EQ(qmx_program_state(), program);

  runtime::run_to_completion(reload_token_program(*program, db));
  TokenProgramState copy = copy_token_state_blocking(*program);
  EXPECT_EQ(copy.mints.at("mintA"), full_mint());
  copy.mints.clear();  // the copy is private
  EXPECT_EQ(copy_token_state_blocking(*program).mints.size(), 1u);
}

}  // namespace
}  // namespace velta::contract
