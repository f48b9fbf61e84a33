// The per-transaction executors of parallel execution and the wavefront driver with fake
// executors.
#include "blockchain/execution/wavefront_execution.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "blockchain/execution/sequential_apply.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::blockchain {
namespace {

using test_support::CapturedLog;
using transaction::Transaction;
using transaction::TransactionType;

constexpr u128 kTwo64 = static_cast<u128>(1) << 64;

Transaction wave_tx(TransactionType type, u128 amount, std::uint64_t fee = 10, std::string from = "alice",
                    std::string to = "bob") {
  Transaction tx;
  tx.transaction_type = type;
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = fee;
  return tx;
}

std::string error_text(const TransactionResult& r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(DisjointExecution, OutcomeTable) {
  const std::optional<AccountDelta> rich = AccountDelta{kTwo64 * 4, std::nullopt};
  const std::optional<AccountDelta> poor = AccountDelta{100, std::nullopt};
  const std::optional<AccountDelta> full = AccountDelta{kU128Max, std::nullopt};
  struct Case {
    const char* name;
    Transaction tx;
    std::optional<AccountDelta> sender, recipient;
    std::string expected;
  };
  Transaction short_vote = wave_tx(TransactionType::Vote, 0);
  short_vote.vote_data = Bytes(47, 1);
  const std::vector<Case> cases = {
      {"missing recipient", wave_tx(TransactionType::Transfer, 5), poor, std::nullopt, "Account not found: bob"},
      {"missing sender", wave_tx(TransactionType::Transfer, 5), std::nullopt, poor, "Account not found: alice"},
      {"exit ignores the amount", wave_tx(TransactionType::ValidatorExit, kTwo64 * 100), poor, std::nullopt, "ok"},
      {"delegate at u64 max", wave_tx(TransactionType::StakeDelegate, kTwo64 - 1), rich, std::nullopt, "ok"},
      {"delegate at 2^64", wave_tx(TransactionType::StakeDelegate, kTwo64), rich, std::nullopt,
       "Validation error: StakeDelegate amount 18446744073709551616 exceeds u64::MAX"},
      {"undelegate at 2^64", wave_tx(TransactionType::StakeUndelegate, kTwo64), poor, std::nullopt,
       "Validation error: StakeUndelegate amount 18446744073709551616 exceeds u64::MAX"},
      {"delegate poor first", wave_tx(TransactionType::StakeDelegate, kTwo64), poor, std::nullopt,
       "Insufficient balance: Insufficient balance: have 100, need 18446744073709551626"},
      {"need saturates", wave_tx(TransactionType::Transfer, kU128Max - 1), poor, poor,
       "Insufficient balance: Insufficient balance: have 100, need 340282366920938463463374607431768211455"},
      {"short vote payload", short_vote, poor, std::nullopt, "ok"},
      {"evm contract", wave_tx(TransactionType::EvmContract, 0), poor, poor,
       "Validation error: transaction type EvmContract is not eligible for disjoint CPU execution"},
      {"evm contract poor", wave_tx(TransactionType::EvmContract, 500), poor, poor,
       "Insufficient balance: Insufficient balance: have 100, need 510"},
      {"full recipient", wave_tx(TransactionType::Transfer, 5), poor, full, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(execute_disjoint_tx(c.tx, c.sender, c.recipient, 7)), c.expected) << c.name;
  }
  auto credited = execute_disjoint_tx(wave_tx(TransactionType::Transfer, 5), poor, full, 7);
  ASSERT_TRUE(credited);
  EXPECT_EQ(credited->accounts.at("bob").balance, kU128Max);
  EXPECT_EQ(credited->accounts.at("alice").balance, 85u);
  EXPECT_EQ(credited->fee, 10u);
  EXPECT_EQ(credited->index, 7u);
}

TEST(DisjointExecution, SelfTransferCostsTheFee) {
  const std::optional<AccountDelta> a = AccountDelta{100, std::nullopt};
  auto r = execute_disjoint_tx(wave_tx(TransactionType::Transfer, 30, 10, "alice", "alice"), a, a, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->accounts.size(), 1u);
  EXPECT_EQ(r->accounts.at("alice").balance, 90u);
}

TEST(DisjointExecution, StakingOperations) {
  const std::optional<AccountDelta> a = AccountDelta{kTwo64 * 4, std::nullopt};
  for (auto [cu, bps] : {std::pair<std::uint64_t, std::uint16_t>{10'000, 10'000}, {10'001, 1000}}) {
    Transaction tx = wave_tx(TransactionType::RegisterValidator, kTwo64 + 5);
    tx.compute_units = cu;
    auto r = execute_disjoint_tx(tx, a, std::nullopt, 0);
    ASSERT_TRUE(r);
    const auto& op = std::get<staking_op::RegisterValidator>(r->staking_ops.at(0));
    EXPECT_EQ(op.commission_bps, bps);
    EXPECT_EQ(op.stake, UINT64_MAX);
    EXPECT_EQ(r->accounts.at("alice").balance, kTwo64 * 4 - kTwo64 - 15);
  }
  auto zero = execute_disjoint_tx(wave_tx(TransactionType::WithdrawStake, 0), a, std::nullopt, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->staking_ops.size(), 1u);
  auto some = execute_disjoint_tx(wave_tx(TransactionType::WithdrawStake, 9), a, std::nullopt, 0);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->staking_ops.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<staking_op::Withdraw>(some->staking_ops[0]));
  EXPECT_TRUE(std::holds_alternative<staking_op::Undelegate>(some->staking_ops[1]));
}

TEST(DisjointExecution, IndexBound) {
  Block block;
  block.transactions = {wave_tx(TransactionType::Vote, 0), wave_tx(TransactionType::Vote, 0)};
  const AccountDeltaMap accounts{{"alice", AccountDelta{100, std::nullopt}}};
  EXPECT_EQ(error_text(lumet_execute_indexed(block, accounts, 2)),
            "Validation error: Lumet transaction index 2 is outside block of length 2");
  EXPECT_EQ(error_text(lumet_execute_indexed(block, accounts, 1)), "ok");
}

TransactionResult applied(Transaction tx, std::optional<AccountDelta> sender, TransactionApplyInputs inputs = {}) {
  return runtime::run_to_completion(apply_transaction(std::move(tx), std::move(sender), std::nullopt, std::move(inputs), 4));
}

TEST(ApplyTransaction, OutcomeTable) {
  const std::optional<AccountDelta> feeonly = AccountDelta{10, std::nullopt};
  EXPECT_EQ(error_text(applied(wave_tx(TransactionType::StakeUndelegate, kTwo64), feeonly)),
            "Validation error: StakeUndelegate amount 18446744073709551616 exceeds u64::MAX");
  EXPECT_EQ(error_text(applied(wave_tx(TransactionType::StakeDelegate, kTwo64), feeonly)),
            "Insufficient balance: Insufficient balance: have 10, need 18446744073709551626");

  const std::optional<AccountDelta> a = AccountDelta{1000, std::nullopt};
  // A contract call that fails costs the fee only and still succeeds.
  TransactionApplyInputs failing;
  failing.run_contract = [](const Transaction&, AccountDelta) -> runtime::Task<Result<ContractRun>> {
    co_return Err(std::string("trap"));
  };
  CapturedLog log;
  auto failed = applied(wave_tx(TransactionType::ContractCall, 50), a, std::move(failing));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->accounts.size(), 1u);
  EXPECT_EQ(failed->accounts.at("alice").balance, 990u);
  EXPECT_EQ(failed->fee, 10u);
  EXPECT_TRUE(log.contains("Contract Error: trap"));

  // Without a contract store nothing is debited and no fee is reported.
  auto absent = applied(wave_tx(TransactionType::ContractCall, 50), a);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->accounts.empty());
  EXPECT_EQ(absent->fee, 0u);

  // Token operations that cannot run cost the fee and write nothing.
  Transaction no_payload = wave_tx(TransactionType::TokenOp, 0);
  Transaction bad_variant = wave_tx(TransactionType::TokenOp, 0);
  bad_variant.token_op = Bytes{13, 0, 0, 0};
  for (const auto& tx : {no_payload, bad_variant}) {
    auto r = applied(tx, a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->accounts.at("alice").balance, 990u);
    EXPECT_TRUE(r->kv_updates.empty());
    EXPECT_EQ(r->fee, 10u);
  }

  auto evm = applied(wave_tx(TransactionType::EvmContract, 50), a);
  ASSERT_TRUE(evm);
  EXPECT_TRUE(evm->accounts.empty());

  auto withdraw = applied(wave_tx(TransactionType::WithdrawStake, 50), a);
  ASSERT_TRUE(withdraw);
  EXPECT_EQ(withdraw->staking_ops.size(), 1u);
  EXPECT_EQ(withdraw->accounts.at("alice").balance, 990u);
}

struct DriverFixture : ::testing::Test {
  ExecutionContext ctx;
  Block block;
  std::vector<std::string> hashes;
  std::shared_ptr<LumetPipeline> scheduler = std::make_shared<LumetPipeline>(LumetConfig{}, nullptr);

  void SetUp() override {
    block.index = 3;
    block.slot = 30;
    block.leader_pubkey = "leader";
    for (const char* a : {"alice", "bob", "carol", "dave"}) ctx.accounts[a] = AccountDelta{1000, std::nullopt};
    ctx.load_account = [](const std::string&) -> Result<AccountDelta, BlockchainError> { return AccountDelta{}; };
  }
  void set(std::vector<Transaction> txs) {
    block.transactions = std::move(txs);
    hashes.clear();
    for (std::size_t i = 0; i < block.transactions.size(); ++i) hashes.push_back("h" + std::to_string(i));
  }
};

// Async members answer in reverse order, each with one key-value write naming its index.
std::vector<TransactionResult> reverse_async(const std::vector<std::uint32_t>& indices) {
  std::vector<TransactionResult> out;
  out.reserve(indices.size());
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
    TransactionOutcome& o = *out.emplace_back(TransactionOutcome{});
    o.index = *it;
    o.fee = 2;
    o.kv_updates.push_back(KvUpdate{Bytes{static_cast<std::uint8_t>(*it)}, Bytes{1}});
  }
  return out;
}

TEST_F(DriverFixture, OutcomesMergeInIndexOrder) {
  std::vector<Transaction> txs;
  for (int i = 0; i < 4; ++i) {
    Transaction t = wave_tx(TransactionType::ContractCall, 0, 2, "alice", "c" + std::to_string(i));
    t.read_set = {"k" + std::to_string(i)};  // disjoint: one wavefront
    t.from = "";
    txs.push_back(std::move(t));
  }
  set(std::move(txs));
  WavefrontExecutors executors;
  executors.run_async = reverse_async;
  ASSERT_TRUE(apply_block_in_wavefronts(ctx, block, *scheduler, hashes, executors));
  ASSERT_EQ(ctx.kv_updates.size(), 4u);
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(ctx.kv_updates[i].key, Bytes{i});
  EXPECT_EQ(ctx.total_fees, 8u);
}

TEST_F(DriverFixture, TwoFailuresNameTheCpuOne) {
  set({wave_tx(TransactionType::Transfer, 5000, 1, "alice", "bob"),
       wave_tx(TransactionType::ContractCall, 0, 1, "carol", "dave")});
  WavefrontExecutors executors;
  executors.run_async = [](const std::vector<std::uint32_t>&) {
    return std::vector<TransactionResult>{Err(BlockchainError(BlockchainErrorKind::Validation, "async broke"))};
  };
  CapturedLog log;
  auto r = apply_block_in_wavefronts(ctx, block, *scheduler, hashes, executors);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Validation error: block 3 slot 30 rejected: 2 transaction(s) failed execution");
  EXPECT_TRUE(log.contains(
      "Tarsel block 3 slot 30: rejecting block — 2 transaction(s) failed execution (first: Insufficient balance: "));
}

TEST_F(DriverFixture, EmptyBlockLogsZeroAverages) {
  set({});
  CapturedLog log;
  ASSERT_TRUE(apply_block_in_wavefronts(ctx, block, *scheduler, hashes, WavefrontExecutors{}));
  EXPECT_TRUE(log.contains("LUMET block#3 txs=0 wavefronts=0 max_wf=0 avg_wf=0.00 parallelism=0.00x"));
}

TEST_F(DriverFixture, EvmContractAndSkippedAreNotApplied) {
  set({wave_tx(TransactionType::EvmContract, 500, 10), wave_tx(TransactionType::Transfer, 100, 10)});
  ctx.skip.insert("h1");
  ASSERT_TRUE(apply_block_in_wavefronts(ctx, block, *scheduler, hashes, WavefrontExecutors{}));
  EXPECT_EQ(ctx.accounts.at("alice").balance, 1000u);
  EXPECT_EQ(ctx.total_fees, 0u);
}

TEST_F(DriverFixture, LeaderSendingAndReceivingKeepsEarlierFees) {
  ctx.accounts["leader"] = AccountDelta{1000, std::nullopt};
  // The leader's own transfer shares wavefront 0 with a transaction whose fee it earns.
  set({wave_tx(TransactionType::Transfer, 100, 10, "alice", "bob"),
       wave_tx(TransactionType::Transfer, 50, 10, "leader", "carol"),
       wave_tx(TransactionType::Transfer, 20, 10, "dave", "leader")});
  ASSERT_TRUE(apply_block_in_wavefronts(ctx, block, *scheduler, hashes, WavefrontExecutors{}));
  ExecutionContext seq;
  seq.accounts = {{"alice", {1000, std::nullopt}}, {"bob", {1000, std::nullopt}}, {"carol", {1000, std::nullopt}},
                  {"dave", {1000, std::nullopt}}, {"leader", {1000, std::nullopt}}};
  seq.load_account = ctx.load_account;
  ASSERT_TRUE(apply_block_sequentially(seq, block, hashes));
  EXPECT_EQ(ctx.accounts, seq.accounts);
  EXPECT_EQ(ctx.accounts.at("leader").balance, 1000u - 60u + 20u + 15u);
  EXPECT_EQ(ctx.burned_fees, seq.burned_fees);
  EXPECT_EQ(scheduler->transactions_processed.load(), 3u);
}

}  // namespace
}  // namespace velta::blockchain
