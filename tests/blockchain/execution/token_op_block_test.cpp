// Token operations inside blocks: the block's operations see each other, the root is the same
// on every node, and the records the block writes load again after a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/execution_checks_fixture.hpp"
#include "blockchain/execution/lumet_pool.hpp"
#include "blockchain/execution/sequential_apply.hpp"
#include "contract/storage/token_state.hpp"
#include "contract/token_program.hpp"
#include "netparams/network.hpp"
#include "runtime/testing.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

// A well-formed key that every process of the test knows.
const std::string kTokenBlockOwner(netparams::built_in_network().stake_table[0].pubkey);

contract::TokenAccount token_block_account(std::string id, u128 amount) {
  contract::TokenAccount a;
  a.address = std::move(id);
  a.mint = "mint1";
  a.owner = kTokenBlockOwner;
  a.amount = amount;
  a.state = contract::AccountState::Initialized;
  return a;
}

// mint1 with alice's accounts src (100), dst and other (0).
contract::TokenProgramState token_block_state() {
  contract::TokenProgramState s;
  contract::TokenMint m;
  m.address = "mint1";
  m.mint_authority = kTokenBlockOwner;
  m.supply = 100;
  m.is_initialized = true;
  s.mints.emplace("mint1", m);
  for (auto a : {token_block_account("src", 100), token_block_account("dst", 0), token_block_account("other", 0)}) {
    s.accounts.emplace(a.address, a);
  }
  return s;
}

Transaction token_tx(contract::TokenInstruction ix) {
  Transaction tx;
  tx.transaction_type = TransactionType::TokenOp;
  tx.from = kTokenBlockOwner;
  tx.fee = 100'000;  // above the minimum for a token operation
  tx.last_valid_slot = 100;
  tx.token_op = *codec::compact_encode(ix);
  return tx;
}

Block token_block() {
  Block block;
  block.index = 1;
  block.slot = 10;
  block.hash = "token-block";
  block.previous_hash = "parent";
  block.leader_pubkey = "leader";
  // Both spend 60 of src's 100: the second must fail.
  block.transactions = {token_tx(contract::token::Transfer{"src", "dst", 60, kTokenBlockOwner}),
                        token_tx(contract::token::Transfer{"src", "other", 60, kTokenBlockOwner}),
                        token_tx(contract::token::CloseAccount{"other", "x", kTokenBlockOwner})};
  return block;
}

std::shared_ptr<storage::Database> open_token_block_db(const std::string& path) {
  auto db = storage::Database::initialize(path, storage::DatabaseIdentity{"node-test", "pubkey-test"});
  if (!db) throw std::runtime_error("open failed: " + db.error());
  return std::move(*db);
}

// Execution on `db` where the owner holds 1,000,000 and every check passes.
BlockExecutionServices token_block_services(std::shared_ptr<storage::Database> db, AncestorTxCache& cache) {
  BlockExecutionServices services;
  services.database = std::move(db);
  services.load_account = [](std::string a) -> runtime::Task<Result<AccountDelta, BlockchainError>> {
    co_return AccountDelta{a == kTokenBlockOwner ? 1'000'000u : 0u, std::nullopt};
  };
  pass_all_transaction_checks(services);
  services.dedup_cache = &cache;
  return services;
}

// A fresh process's run: the token state loaded from the database, the block executed, its
// root written to `root_file` and its key-value writes committed as the block store does (an
// empty value deletes). Exits 0 only when every expectation held.
[[noreturn]] void run_token_block_in_fresh_process(const std::string& db_path, const std::string& root_file) {
  bool ok = true;
  {
    auto db = open_token_block_db(db_path);
    auto program = contract::init_token_program();
    runtime::run_to_completion(contract::reload_token_program(*program, db->db_handle()));

    Block parent;
    parent.hash = "parent";
    parent.state_root = std::string(64, '0');
    AncestorTxCache cache;
    BlockExecutionServices services = token_block_services(db, cache);
    BlockExecutionOptions options;
    options.parent = &parent;
    auto result = runtime::run_to_completion(execute_block_transactions(token_block(), options, services));
    ok = result.has_value();
    if (!ok) std::fprintf(stderr, "block refused: %s\n", result.error().to_string().c_str());
    if (ok) {
      // The first transfer's two accounts and the closed account's deletion.
      ok = result->kv_updates.size() == 3;
      std::ofstream(root_file) << result->state_root;
      storage::Store& store = db->db();
      storage::WriteBatch batch;
      for (const auto& u : result->kv_updates) {
        const std::string key(u.key.begin(), u.key.end());
        if (u.value.empty()) {
          batch.del(store.cf(storage::CONTRACT_KV_CF), key);
        } else {
          batch.put(store.cf(storage::CONTRACT_KV_CF), key, u.value);
        }
      }
      ok = ok && store.write(batch).has_value();
    }
  }
  std::_Exit(ok ? 0 : 1);
}

std::string token_block_read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TokenOpBlock, TwoSpendsOfOneBalanceFromFreshProcesses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  storage::testing::DeathTestDir dir("token-block");
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const std::string first_db = dir.sub("first"), second_db = dir.sub("second");
  if (!child) {
    for (const std::string& path : {first_db, second_db}) {
      auto db = open_token_block_db(path);
      ASSERT_TRUE(contract::save_token_state(token_block_state(), db->db()));
    }
  }
  EXPECT_EXIT(run_token_block_in_fresh_process(first_db, dir.sub("root1")), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_token_block_in_fresh_process(second_db, dir.sub("root2")), ::testing::ExitedWithCode(0), "");

  const std::string root = token_block_read(dir.sub("root1"));
  EXPECT_EQ(root.size(), 64u);
  EXPECT_EQ(root, token_block_read(dir.sub("root2")));

  // After the restart the committed records load: the second transfer never happened.
  auto db = open_token_block_db(first_db);
  contract::TokenProgramState loaded;
  contract::load_token_state(loaded, db->db());
  EXPECT_EQ(loaded.accounts.at("src").amount, 40u);
  EXPECT_EQ(loaded.accounts.at("dst").amount, 60u);
  EXPECT_FALSE(loaded.accounts.contains("other"));  // closed in the block, deleted from contract_kv
}

// Within one block a refused operation leaves the block's token state as it was, and later
// operations build on the earlier successful ones.
TEST(TokenOpBlock, RefusedOperationKeepsTheWorkingState) {
  auto program = contract::init_token_program();
  {
    auto state = program->try_write();
    ASSERT_TRUE(state);
    **state = token_block_state();
  }
  ExecutionContext ctx;
  ctx.accounts[kTokenBlockOwner] = AccountDelta{1'000'000, std::nullopt};
  ctx.load_account = [](const std::string&) -> Result<AccountDelta, BlockchainError> {
    return AccountDelta{0, std::nullopt};
  };
  Block block = token_block();
  block.transactions.insert(block.transactions.begin() + 1,
                            token_tx(contract::token::MintTo{"mint1", "dst", 1, "nobody"}));  // refused
  ASSERT_TRUE(apply_block_sequentially(ctx, block));
  ASSERT_TRUE(ctx.token_state);
  EXPECT_EQ(ctx.token_state->accounts.at("src").amount, 40u);
  EXPECT_EQ(ctx.token_state->mints.at("mint1").supply, 100u);
  EXPECT_FALSE(ctx.token_state->accounts.contains("other"));
  EXPECT_EQ(ctx.kv_updates.size(), 3u);
  EXPECT_EQ(contract::copy_token_state_blocking(*program).accounts.at("src").amount, 100u);  // shared state untouched
}

// Both paths carry the block's working token state from one operation to the next: the second
// spend of one balance fails on each, and the results agree.
TEST(TokenOpBlock, WavefrontPathMatchesTheSequentialPath) {
  auto program = contract::init_token_program();
  {
    auto state = program->try_write();
    ASSERT_TRUE(state);
    **state = token_block_state();
  }
  storage::testing::TempDir dir;
  auto db = storage::testing::open_main(dir);
  Block parent;
  parent.hash = "parent";
  parent.state_root = std::string(64, '0');
  AncestorTxCache cache;
  BlockExecutionServices services = token_block_services(db, cache);
  services.scheduler = *start_lumet_pool(LumetConfig{});
  std::vector<Result<BlockApplyResult, BlockchainError>> results;
  for (bool wavefronts : {false, true}) {
    cache.clear();
    BlockExecutionOptions options;
    options.parent = &parent;
    options.lumet_forced = wavefronts;
    results.push_back(runtime::run_to_completion(execute_block_transactions(token_block(), options, services)));
  }
  expect_same_block_result(results[0], results[1]);
  ASSERT_TRUE(results[1]);
  EXPECT_EQ(results[1]->kv_updates.size(), 3u);
  services = {};
  storage::testing::close_main(db);
}

}  // namespace
}  // namespace velta::blockchain
