// The wavefront path and the sequential path give the same block result (root, delta, accounts,
// fees, staking operations) for conflicting and independent transaction mixes on a temporary
// database, and the shadow run logs the comparison.
#include <gtest/gtest.h>

#include <map>

#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/execution_checks_fixture.hpp"
#include "blockchain/execution/lumet_pool.hpp"
#include "runtime/testing.hpp"
#include "storage/test_support.hpp"
#include "testing/captured_log.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

constexpr u128 kFunds = 1'000'000'000'000'000'000;

runtime::Task<Result<AccountDelta, BlockchainError>> diff_balance(const std::map<std::string, u128>* balances,
                                                                  std::string address) {
  auto it = balances->find(address);
  co_return AccountDelta{it == balances->end() ? 0 : it->second, std::nullopt};
}

Transaction diff_tx(TransactionType type, std::string from, std::string to, u128 amount, std::uint64_t fee = 100'001) {
  Transaction tx;
  tx.transaction_type = type;
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = fee;
  tx.timestamp = 0;
  return tx;
}

// Distinct 32-byte base58 keys: the staking types accept no other account text.
std::string acct(int i) {
  Hash32 key{};
  key[0] = static_cast<std::uint8_t>(i + 1);
  key[31] = 7;
  return util::base58_encode(key);
}

class WavefrontDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = storage::testing::open_main(dir_);
    for (int i = 0; i < 10; ++i) balances_[acct(i)] = kFunds;
    balances_["leader"] = kFunds;
    services_.database = db_;
    services_.load_account = [this](std::string a) { return diff_balance(&balances_, std::move(a)); };
    pass_all_transaction_checks(services_);
    services_.dedup_cache = &cache_;
    LumetConfig config;
    config.threads = 4;
    config.wavefront_size = 3;  // small wavefronts: more of them, more merges
    services_.scheduler = *start_lumet_pool(config);
    parent_.hash = "parent";
    parent_.state_root = std::string(64, '0');
    options_.parent = &parent_;
  }
  void TearDown() override {
    services_ = {};
    storage::testing::close_main(db_);
  }
  Block block(std::vector<Transaction> txs) {
    Block b;
    b.index = 1;
    b.slot = 10;
    b.hash = "block-1";
    b.previous_hash = "parent";
    b.leader_pubkey = "leader";
    for (std::size_t i = 0; i < txs.size(); ++i) txs[i].timestamp = i;  // distinct hashes
    b.transactions = std::move(txs);
    return b;
  }
  Result<BlockApplyResult, BlockchainError> run(const Block& b, bool wavefronts) {
    cache_.clear();
    BlockExecutionOptions options = options_;
    options.lumet_forced = wavefronts;
    return runtime::run_to_completion(execute_block_transactions(b, options, services_));
  }

  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::map<std::string, u128> balances_;
  AncestorTxCache cache_;
  BlockExecutionServices services_;
  BlockExecutionOptions options_;
  Block parent_;
};

TEST_F(WavefrontDifferentialTest, MixesGiveOneRoot) {
  struct Mix {
    const char* name;
    std::vector<Transaction> txs;
  };
  std::vector<Transaction> shuffled;
  for (int i = 0; i < 120; ++i) {
    shuffled.push_back(diff_tx(TransactionType::Transfer, acct((i * 7) % 10), acct((i * 3 + 1) % 10), 1000 + i, 100'000 + i % 5));
  }
  Transaction vote = diff_tx(TransactionType::Vote, acct(5), "", 0);
  vote.vote_data = Bytes(48, 2);
  Transaction reg = diff_tx(TransactionType::RegisterValidator, acct(6), "", staking::min_validator_stake());
  reg.compute_units = 500;
  const std::vector<Mix> mixes = {
      {"independent transfers",
       {diff_tx(TransactionType::Transfer, acct(0), acct(1), 10), diff_tx(TransactionType::Transfer, acct(2), acct(3), 20),
        diff_tx(TransactionType::Transfer, acct(4), acct(5), 30), diff_tx(TransactionType::Transfer, acct(6), acct(7), 40)}},
      {"conflicting chain",
       {diff_tx(TransactionType::Transfer, acct(0), acct(1), 10), diff_tx(TransactionType::Transfer, acct(1), acct(2), 20),
        diff_tx(TransactionType::Transfer, acct(2), acct(0), 30), diff_tx(TransactionType::Transfer, acct(0), acct(0), 5),
        diff_tx(TransactionType::Transfer, acct(0), acct(3), 40)}},
      {"votes and stakes",
       {vote, diff_tx(TransactionType::StakeDelegate, acct(1), acct(9), 2'000'000'000),
        diff_tx(TransactionType::StakeUndelegate, acct(2), acct(9), 50), reg,
        diff_tx(TransactionType::ValidatorExit, acct(3), "", 0), diff_tx(TransactionType::WithdrawStake, acct(4), acct(9), 7),
        diff_tx(TransactionType::StakeDelegate, acct(1), acct(8), 3'000'000'000), diff_tx(TransactionType::Vote, acct(5), "", 0)}},
      {"leader sends and receives",
       {diff_tx(TransactionType::Transfer, acct(0), acct(1), 10, 100'009),
        diff_tx(TransactionType::Transfer, "leader", acct(2), 500, 100'003),
        diff_tx(TransactionType::Transfer, acct(3), "leader", 70, 100'005),
        diff_tx(TransactionType::Transfer, "leader", acct(4), 1, 100'001)}},
      {"shuffled transfers", shuffled},
  };
  for (const auto& mix : mixes) {
    SCOPED_TRACE(mix.name);
    const Block b = block(mix.txs);
    expect_same_block_result(run(b, false), run(b, true));
  }
}

TEST_F(WavefrontDifferentialTest, ShortBalanceRefusesOnBothPaths) {
  const Block b = block({diff_tx(TransactionType::Transfer, acct(0), acct(1), kFunds),
                         diff_tx(TransactionType::Transfer, acct(1), acct(2), 1)});  // acct0 cannot pay the fee
  EXPECT_FALSE(run(b, false));
  auto parallel = run(b, true);
  ASSERT_FALSE(parallel);
  EXPECT_EQ(parallel.error().to_string(), "Validation error: block 1 slot 10 rejected: 1 transaction(s) failed execution");
}

TEST_F(WavefrontDifferentialTest, ShadowRunLogsMatchAndCountsWork) {
  ASSERT_TRUE(util::env_set("VELTA_LUMET_SHADOW", "1"));
  test_support::CapturedLog log;
  const Block b = block({diff_tx(TransactionType::Transfer, acct(0), acct(1), 10),
                         diff_tx(TransactionType::Transfer, acct(2), acct(3), 10)});
  cache_.clear();
  auto r = runtime::run_to_completion(apply_block(b, options_, services_));
  util::env_remove("VELTA_LUMET_SHADOW");
  ASSERT_TRUE(r);
  EXPECT_TRUE(log.contains("[LUMET SHADOW] block 1 slot 10: MATCH (root " + r->state_root + ")"));
  EXPECT_FALSE(log.contains("DIVERGENCE"));
  EXPECT_EQ(lumet_stats(*services_.scheduler).transactions_processed, 2u);
}

TEST_F(WavefrontDifferentialTest, ShadowLogsDivergenceOfRoots) {
  // Without a contract store the sequential path charges a contract call's fee; the wavefront
  // path leaves it without effect.
  ASSERT_TRUE(util::env_set("VELTA_LUMET_SHADOW", "true"));
  Transaction call = diff_tx(TransactionType::ContractCall, acct(0), acct(1), 0, 500'001);
  call.processor = "f";
  test_support::CapturedLog log;
  const Block b = block({call});
  cache_.clear();
  auto r = runtime::run_to_completion(apply_block(b, options_, services_));
  util::env_remove("VELTA_LUMET_SHADOW");
  ASSERT_TRUE(r) << r.error().to_string();  // the canonical result stands
  EXPECT_TRUE(log.contains("[LUMET SHADOW] DIVERGENCE block 1 slot 10: seq_root=" + r->state_root + " lumet_root="));
  EXPECT_FALSE(log.contains("MATCH"));
}

}  // namespace
}  // namespace velta::blockchain
