#include "blockchain/block_limits.hpp"

#include <gtest/gtest.h>

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

Transaction limits_tx(TransactionType type, std::uint64_t compute_units) {
  Transaction tx;
  tx.transaction_type = type;
  tx.from = "a";
  tx.to = "b";
  tx.amount = 1;
  tx.compute_units = compute_units;
  tx.fee = 4'000'000;
  return tx;
}

TEST(ProtocolComputeUnits, FloorsPerType) {
  struct Case {
    TransactionType type;
    std::uint64_t requested;
    std::uint64_t charged;
  };
  const Case cases[] = {
      {TransactionType::Transfer, 0, 5'000},          {TransactionType::Transfer, 9'000'000, 4'000'000},
      {TransactionType::Vote, 0, 10'000},             {TransactionType::StakeDelegate, 30'000, 30'000},
      {TransactionType::ContractCall, 0, 500'000},    {TransactionType::TokenOp, 0, 25'000},
      {TransactionType::EvmTransfer, 1, 30'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_compute_units(limits_tx(c.type, c.requested)), c.charged) << static_cast<int>(c.type);
  }
  Transaction deploy = limits_tx(TransactionType::ContractDeploy, 0);
  deploy.wasm = std::string(10, '0');
  EXPECT_EQ(protocol_compute_units(deploy), 500'010u);
  Transaction token = limits_tx(TransactionType::TokenOp, 0);
  token.token_op = Bytes(3, 0);
  EXPECT_EQ(protocol_compute_units(token), 25'030u);
}

TEST(CheckBlockResourceLimits, Boundaries) {
  Block block;
  block.index = 7;
  block.transactions.assign(120, limits_tx(TransactionType::Transfer, 4'000'000));
  EXPECT_TRUE(check_block_resource_limits(block).has_value());  // exactly 480,000,000
  block.transactions.push_back(block.transactions.back());
  EXPECT_EQ(check_block_resource_limits(block).error(), "block #7 protocol-derived CU 484000000 exceeds 480000000");

  block.transactions.assign(50'001, Transaction{});
  EXPECT_EQ(check_block_resource_limits(block).error(), "block #7 has 50001 transactions, exceeds 50000");

  block.transactions = {limits_tx(TransactionType::Transfer, 0)};
  block.transactions[0].amount = 0;
  EXPECT_EQ(check_block_resource_limits(block).error(),
            "block #7 transaction 0 rejected: Validation error: Transfer: amount must be greater than zero");
}

}  // namespace
}  // namespace velta::blockchain
