// Block transaction selection: shard budgets, caps, compute-unit estimates, regrouping and
// the stage over a real fabric.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/production/tx_selection.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "tx_fabric/support.hpp"

namespace velta::blockchain::production {
namespace {

using transaction::TransactionType;

Transaction tx_of(TransactionType type, std::uint64_t cu = 0, std::string from = "a", std::string to = "b") {
  Transaction tx;
  tx.transaction_type = type;
  tx.compute_units = cu;
  tx.from = std::move(from);
  tx.to = std::move(to);
  return tx;
}

TEST(ShardBudgetTest, PassOneAndPassTwo) {
  EXPECT_EQ(shard_pass_one_budgets(256, 4), (std::vector<std::uint64_t>{64, 64, 64, 64}));
  EXPECT_EQ(shard_pass_one_budgets(10, 4), (std::vector<std::uint64_t>{2, 2, 2, 4}));
  EXPECT_EQ(shard_pass_one_budgets(2, 4), (std::vector<std::uint64_t>{1, 1, 1, 1}));
  EXPECT_EQ(shard_pass_two_order(7, 4), (std::vector<std::uint16_t>{3, 0, 1, 2}));
  EXPECT_EQ(shard_pass_two_order(8, 4), (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

TEST(ComputeUnitEstimateTest, Table) {
  auto deploy = tx_of(TransactionType::ContractDeploy);
  deploy.wasm = std::string(100, 'w');
  auto token = tx_of(TransactionType::TokenOp);
  token.token_op = Bytes(10, 1);
  auto evm_decoded = tx_of(TransactionType::EvmContract, 7);
  evm_decoded.token_op = Bytes{1};
  struct Case {
    Transaction tx;
    std::uint64_t units;
  };
  const std::vector<Case> cases = {
      {tx_of(TransactionType::Transfer, 0), 5'000},
      {tx_of(TransactionType::Transfer, 9'000'000), 4'000'000},
      {tx_of(TransactionType::Vote, 1), 10'000},
      {deploy, 500'100},
      {tx_of(TransactionType::ContractCall), 500'000},
      {token, 25'100},
      {tx_of(TransactionType::TokenOp), 25'000},
      {tx_of(TransactionType::StakeDelegate, 30'000), 30'000},
      {tx_of(TransactionType::EvmContract, 1), 30'000'000},
      {tx_of(TransactionType::EvmTransfer, 4'000'000), 30'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(estimated_block_compute_units(c.tx), c.units) << to_string(c.tx.transaction_type);
  EXPECT_EQ(estimated_block_compute_units(evm_decoded), 30'000'000u);  // a payload that does not decode
}

TEST(BlockCapsTest, ByteCapDefersTheOversizedOneAndStillPacksSmallerOnes) {
  TxList txs;
  for (std::uint64_t i = 0; i < 4; ++i) txs.push_back(tx_of(TransactionType::Transfer, i));
  // sizes by compute_units: 0 -> 100, 1 -> 458,745 (alone above 458,744), 2 -> 200, 3 -> 300
  const std::vector<std::uint64_t> sizes = {100, 458'745, 200, 300};
  auto split = apply_byte_cap(txs, [&](const Transaction& t) { return sizes[t.compute_units]; });
  ASSERT_EQ(split.included.size(), 3u);
  ASSERT_EQ(split.set_aside.size(), 1u);
  EXPECT_EQ(split.set_aside[0].compute_units, 1u);
  // Exactly full: 8 + 458,744.
  auto full = apply_byte_cap({tx_of(TransactionType::Transfer)}, [](const Transaction&) { return 458'744; });
  EXPECT_EQ(full.included.size(), 1u);
}

TEST(BlockCapsTest, NineUndecodableEvmContractsEightFit) {
  TxList txs(9, tx_of(TransactionType::EvmContract, 1));
  auto split = apply_compute_cap(txs, [](const Transaction& t) { return estimated_block_compute_units(t); });
  EXPECT_EQ(split.included.size(), 8u);
  EXPECT_EQ(split.set_aside.size(), 1u);
}

TEST(BlockCapsTest, ExpiryKeepsUnboundedTransactions) {
  TxList txs = {tx_of(TransactionType::Transfer), tx_of(TransactionType::Transfer), tx_of(TransactionType::Transfer)};
  txs[1].last_valid_slot = 99;
  txs[2].last_valid_slot = 100;
  EXPECT_EQ(apply_expiry_filter(100, txs), 1u);
  EXPECT_EQ(txs.size(), 2u);
}

TEST(RegroupTest, ConflictingSendersSplitIntoGroups) {
  TxList txs = {tx_of(TransactionType::Transfer, 0, "a", "b"), tx_of(TransactionType::Transfer, 0, "a", "c"),
                tx_of(TransactionType::Transfer, 0, "d", "e")};
  auto re = rederive_parallel_groups(txs);
  ASSERT_TRUE(re.offsets);
  EXPECT_EQ(re.groups, 2u);
  EXPECT_EQ(*re.offsets, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(re.txs[0].to, "b");
  EXPECT_EQ(re.txs[1].to, "e");
  EXPECT_FALSE(rederive_parallel_groups({}).offsets);
}

TEST(ShardBuilderSwitchTest, Spellings) {
  for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"OFF", false}, {"FALSE", false}, {"no", false}, {"0", false}, {"disabled", true},
           {"", true}}) {
    test_support::ScopedEnv env("VELTA_ENABLE_SHARD_PARTITIONED_BLOCK_BUILDER", value);
    EXPECT_EQ(shard_partitioned_builder_enabled(), on) << value.value_or("unset");
  }
}

// The stage without a fabric: the streamline drain, the deterministic sort, the filters, and
// what goes back (nothing: no ingress).
TEST(SelectBlockTransactionsTest, StreamlineFallbackSortsAndFilters) {
  SelectionServices s;
  std::vector<std::uint64_t> asked;
  TxList returned;
  s.streamline_drain = [&](std::uint64_t n) {
    asked.push_back(n);
    TxList txs;
    for (std::uint64_t fee : {1, 3, 2}) {
      auto tx = tx_of(TransactionType::Transfer);
      tx.fee = fee;
      tx.tx_hash = "h" + std::to_string(fee);
      tx.signature = "s" + std::to_string(fee);
      txs.push_back(tx);
    }
    txs[2].last_valid_slot = 5;  // expired at slot 10
    return txs;
  };
  s.return_to_fabric = [&](TxList txs) { returned = std::move(txs); };
  auto sel = runtime::run_to_completion(select_block_transactions(10, "parent", 7, nullptr, s));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(sel.drained, 3u);
  EXPECT_FALSE(sel.offsets);
  // The policy filter may refuse these bare transactions; what survives keeps fee order.
  for (std::size_t i = 1; i < sel.txs.size(); ++i) EXPECT_GE(sel.txs[i - 1].fee, sel.txs[i].fee);
  for (const auto& tx : sel.txs) EXPECT_NE(tx.fee, 2u);
  EXPECT_TRUE(returned.empty());
}

// Persistence releases (the fabric's ingress generation moving) during a multi-shard drain, as
// under steady submissions: the drained transactions stay in the block, none goes back.
TEST(SelectBlockTransactionsTest, ReleasesOverlappingTheDrainKeepItsTransactions) {
  for (const bool overlapping : {false, true}) {
    auto fabric = tx_fabric::test::small_fabric();
    for (std::uint8_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(tx_fabric::fabric_admit_transaction(*fabric, tx_fabric::test::signed_transfer(i + 1),
                                                      tx_fabric::test::kAnchorSlot, true, false));
    }
    SelectionServices s;
    s.fabric = fabric;
    s.ingress_ready = true;
    s.recent_blockhash = [](const Transaction&, std::uint64_t, const Blockchain*) -> Status { return {}; };
    TxList returned;
    s.return_to_fabric = [&](TxList txs) { returned = std::move(txs); };
    s.drain_shard = [&](tx_fabric::TxFabric& f, std::uint16_t shard, std::uint64_t budget, std::string_view producer,
                        std::uint64_t slot) {
      if (overlapping) f.ingress_generation.fetch_add(1);
      return tx_fabric::drain_fabric_shard(&f, shard, budget, producer, slot);
    };
    test_support::CapturedLog log("debug");
    auto sel = runtime::run_to_completion(
        select_block_transactions(tx_fabric::test::kAnchorSlot + 1, "parent", 256, nullptr, s));
    EXPECT_EQ(sel.txs.size(), 8u) << overlapping;
    EXPECT_TRUE(returned.empty()) << overlapping;
    EXPECT_EQ(tx_fabric::fabric_pending_total(*fabric), 0u) << overlapping;
    EXPECT_EQ(log.count("kept 8 transactions drained while persistence releases overlapped"), overlapping ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velta::blockchain::production
