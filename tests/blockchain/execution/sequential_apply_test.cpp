#include "blockchain/execution/sequential_apply.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "transaction/canonical.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

Transaction tx_of(TransactionType type, std::string from, std::string to, u128 amount, std::uint64_t fee) {
  Transaction tx;
  tx.transaction_type = type;
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = fee;
  return tx;
}

struct SequentialFixture : ::testing::Test {
  ExecutionContext ctx;
  Block block;
  std::vector<std::string> loads;
  void SetUp() override {
    block.index = 5;
    block.slot = 50;
    block.leader_pubkey = "leader";
    ctx.accounts["alice"] = AccountDelta{1'000, std::nullopt};
    ctx.accounts["bob"] = AccountDelta{10, std::nullopt};
    ctx.load_account = [this](const std::string& a) -> Result<AccountDelta, BlockchainError> {
      loads.push_back(a);
      return AccountDelta{a == "leader" ? 100u : 0u, std::nullopt};
    };
  }
  BlockchainStatus run(std::vector<Transaction> txs) {
    block.transactions = std::move(txs);
    return apply_block_sequentially(ctx, block);
  }
  u128 balance(const std::string& a) { return ctx.accounts.at(a).balance; }
};

TEST_F(SequentialFixture, TransferMovesAmountAndSplitsTheOddFee) {
  ASSERT_TRUE(run({tx_of(TransactionType::Transfer, "alice", "bob", 300, 7)}));
  EXPECT_EQ(balance("alice"), 693u);
  EXPECT_EQ(balance("bob"), 310u);
  EXPECT_EQ(balance("leader"), 104u);  // 100 loaded + 4 (7 - 3 burned)
  EXPECT_EQ(ctx.prior_accounts.at("leader").balance, 100u);
  EXPECT_EQ(ctx.total_fees, 7u);
  EXPECT_EQ(ctx.burned_fees, 3u);
  EXPECT_EQ(loads, std::vector<std::string>{"leader"});
}

TEST_F(SequentialFixture, FeesZeroAndOne) {
  ASSERT_TRUE(run({tx_of(TransactionType::Transfer, "alice", "bob", 1, 0)}));
  EXPECT_FALSE(ctx.accounts.contains("leader"));  // a fee of 0 credits nobody
  ASSERT_TRUE(run({tx_of(TransactionType::Transfer, "alice", "bob", 1, 1)}));
  EXPECT_EQ(balance("leader"), 101u);
  EXPECT_EQ(ctx.burned_fees, 0u);
  EXPECT_EQ(ctx.total_fees, 1u);
}

TEST_F(SequentialFixture, SelfTransferCostsOnlyTheFeeAndLeaderMaySend) {
  block.leader_pubkey = "alice";
  ASSERT_TRUE(run({tx_of(TransactionType::Transfer, "alice", "alice", 500, 10)}));
  EXPECT_EQ(balance("alice"), 995u);  // -510 +500 +5 leader share
  EXPECT_TRUE(loads.empty());
}

TEST_F(SequentialFixture, LeaderNeverSeenGainsAnEntry) {
  block.leader_pubkey = "newcomer";
  ASSERT_TRUE(run({tx_of(TransactionType::Transfer, "alice", "bob", 1, 4)}));
  EXPECT_EQ(balance("newcomer"), 2u);
  EXPECT_EQ(ctx.prior_accounts.at("newcomer").balance, 0u);
}

TEST_F(SequentialFixture, Refusals) {
  const Transaction poor = tx_of(TransactionType::Transfer, "bob", "alice", 10, 1);
  auto r = run({poor});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BlockchainErrorKind::InsufficientBalance);
  EXPECT_EQ(r.error().text(), "Insufficient balance for tx " + transaction::canonical_tx_hash(poor) + ": have 10, need 11");

  r = run({tx_of(TransactionType::Transfer, "carol", "bob", 1, 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BlockchainErrorKind::AccountNotFound);
  EXPECT_EQ(r.error().text(), "carol");

  r = run({tx_of(TransactionType::Transfer, "alice", "dave", 1, 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dave");
}

TEST_F(SequentialFixture, SkippedAndEvmContractTransactionsChangeNothing) {
  const Transaction dup = tx_of(TransactionType::Transfer, "alice", "bob", 5, 5);
  ctx.skip.insert(transaction::canonical_tx_hash(dup));
  ASSERT_TRUE(run({dup, tx_of(TransactionType::EvmContract, "nobody", "x", 1'000'000, 9)}));
  EXPECT_EQ(balance("alice"), 1'000u);
  EXPECT_EQ(ctx.total_fees, 0u);
}

TEST_F(SequentialFixture, StakingOperationsClampAndNeedOnlyTheFee) {
  const u128 big = (static_cast<u128>(1) << 64) + 5;
  ctx.accounts["alice"].balance = big + 1'000;
  Transaction reg = tx_of(TransactionType::RegisterValidator, "alice", "", 7, 2);
  reg.compute_units = 20'000;
  ASSERT_TRUE(run({
      tx_of(TransactionType::StakeDelegate, "alice", "v", big, 2),
      tx_of(TransactionType::StakeUndelegate, "bob", "v", 3, 2),
      reg,
      tx_of(TransactionType::ValidatorExit, "bob", "", 0, 2),
      tx_of(TransactionType::WithdrawStake, "bob", "v", 4, 2),
  }));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<StakingOp> expected = {
      staking_op::Delegate{"alice", "v", max},       staking_op::Undelegate{"bob", "v", 3},
      staking_op::RegisterValidator{"alice", 7, 1000}, staking_op::ValidatorExit{"bob"},
      staking_op::Withdraw{"bob", "v"},              staking_op::Undelegate{"bob", "v", 4},
  };
  EXPECT_EQ(ctx.staking_ops, expected);
  EXPECT_EQ(balance("bob"), 4u);  // three fee-only transactions
  EXPECT_EQ(balance("alice"), 1'000u - 7u - 4u);
}

TEST_F(SequentialFixture, ContractWithoutStoreAndTokenOpWithoutProgram) {
  Transaction call = tx_of(TransactionType::ContractCall, "alice", "contract", 50, 10);
  Transaction token = tx_of(TransactionType::TokenOp, "alice", "", 0, 20);
  token.token_op = Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // CreateAccount("", "")
  Transaction no_payload = tx_of(TransactionType::TokenOp, "alice", "", 0, 30);
  ASSERT_TRUE(run({call, token, no_payload}));
  EXPECT_EQ(balance("alice"), 1'000u - 60u - 20u - 30u);
  EXPECT_EQ(ctx.total_fees, 30u);  // the payload-less TokenOp's fee is counted nowhere
  EXPECT_EQ(balance("leader"), 100u + 5u + 10u);
}

}  // namespace
}  // namespace velta::blockchain
