// Contract fees, derived addresses and the execution time a contract sees.
#include <gtest/gtest.h>

#include "contract/runtime/contract_fees.hpp"
#include "sync/slot_clock.hpp"
#include "testing/scoped_env.hpp"

namespace velta::contract {
namespace {

TEST(ContractFee, OneMillisecondAndTheCodeSize) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 17}, {2, 19}, {0, 15}, {(3000 + 1023) / 1024, 21}};
  for (const auto& [kb, fee] : cases) EXPECT_EQ(contract_fee(kContractFeeParams, 0, 1'000'000, kb), fee) << kb;
  // Wrapping 64-bit arithmetic.
  EXPECT_EQ(contract_fee(FeeParams{1, 0, 2}, UINT64_MAX / 1000 + 1, 0, 0), 1 + (UINT64_MAX / 1000 + 1) * 1000 * 2);
}

transaction::Transaction deploy_tx() {
  transaction::Transaction tx;
  tx.from = "Deployer111";
  tx.transaction_type = transaction::TransactionType::ContractDeploy;
  tx.timestamp = 1'700'000'000;
  tx.fee = 5;
  return tx;
}

TEST(ContractAddress, OnlyTheFirst256BytesOfCodeCount) {
  Bytes code(300, 0xAB);
  auto tx = deploy_tx();
  std::string base = derive_contract_address(tx, code);
  Bytes late = code;
  late[256] = 0;  // the 257th byte
  EXPECT_EQ(derive_contract_address(tx, late), base);
  Bytes early = code;
  early[255] = 0;
  EXPECT_NE(derive_contract_address(tx, early), base);
  // The transaction's own `to` does not take part.
  tx.to = base;
  EXPECT_EQ(derive_contract_address(tx, code), base);
  tx.from = "Other";
  EXPECT_NE(derive_contract_address(tx, code), base);
}

// Pinned: a change here moves every deployed contract.
TEST(ContractAddress, Golden) {
  EXPECT_EQ(derive_contract_address(deploy_tx(), Bytes{0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}),
            "Bn8Y8qCLT8oV5L1uqdQgh65qx6RfGDsmjAGASELrvJTu");
}

TEST(ContractTime, Formula) {
  const std::uint64_t genesis = 1'735'689'600'123'456;
  for (std::uint64_t slot : {0ull, 1ull, 2ull, 12'345ull}) {
    auto t = execution_timestamp_at(slot, genesis, 400);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->first, slot);
    EXPECT_EQ(t->second, (genesis / 1000 + 400 * slot) / 1000);
  }
  EXPECT_EQ(execution_timestamp_at(1, std::nullopt, 400).error(), "WASM execution requires a canonical genesis timestamp");
  EXPECT_EQ(execution_timestamp_at(UINT64_MAX / 400 + 1, genesis, 400).error(),
            "WASM execution timestamp overflow at slot " + std::to_string(UINT64_MAX / 400 + 1));
  EXPECT_EQ(execution_timestamp_at(UINT64_MAX / 400, UINT64_MAX, 400).error(),
            "WASM execution timestamp overflow at slot " + std::to_string(UINT64_MAX / 400));
}

// Contract time comes from the compiled-in genesis alone.
TEST(ContractTime, GenesisTimeVariableChangesNothing) {
  auto genesis = canonical_genesis_time_us();
  ASSERT_TRUE(genesis);
  auto before = contract_execution_timestamp(1000);
  ASSERT_TRUE(before);
  test_support::ScopedEnv env("GENESIS_TIME_UNIX", std::string("12345"));
  EXPECT_EQ(canonical_genesis_time_us(), genesis);
  EXPECT_EQ(contract_execution_timestamp(1000)->second, before->second);
  EXPECT_EQ(before->second, (*genesis / 1000 + 1000 * sync::slot_duration_ms()) / 1000);
}

}  // namespace
}  // namespace velta::contract
