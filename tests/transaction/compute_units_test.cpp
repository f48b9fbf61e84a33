#include "transaction/compute_units.hpp"

#include <gtest/gtest.h>

#include "codec/compact.hpp"
#include "contract/token_instruction.hpp"

namespace velta::transaction {
namespace {

Transaction of_type(TransactionType type, std::uint64_t units) {
  Transaction t;
  t.transaction_type = type;
  t.compute_units = units;
  return t;
}

Bytes token_payload(const contract::TokenInstruction& ins, std::size_t pad_to) {
  Bytes b = *codec::compact_encode(ins);
  if (b.size() < pad_to) b.resize(pad_to, 0);  // trailing bytes are ignored by the decoder
  return b;
}

TEST(RequiredComputeUnits, TypeFloorsAndCeiling) {
  struct Case {
    const char* name;
    Transaction tx;
    std::uint64_t required;
  };
  Transaction deploy = of_type(TransactionType::ContractDeploy, 100);
  deploy.wasm = std::string(1000, 'a');
  Transaction call = of_type(TransactionType::ContractCall, 0);
  call.vote_data = Bytes(10, 1);
  Transaction create = of_type(TransactionType::TokenOp, 27'000);
  contract::token::CreateToken create_token;
  create_token.name = "x";
  create.token_op = token_payload(create_token, 200);
  Transaction mint_to = of_type(TransactionType::TokenOp, 0);
  contract::token::MintTo mint;
  mint.mint = "m";
  mint_to.token_op = token_payload(mint, 0);
  const std::vector<Case> cases = {
      {"transfer 0", of_type(TransactionType::Transfer, 0), 5'000},
      {"transfer 9,000,000", of_type(TransactionType::Transfer, 9'000'000), 4'000'000},
      {"vote", of_type(TransactionType::Vote, 1), 10'000},
      {"deploy with 1,000-char wasm", deploy, 501'000},
      {"deploy without wasm", of_type(TransactionType::ContractDeploy, 0), 500'000},
      {"call with 10-byte payload", call, 500'010},
      {"stake delegate", of_type(TransactionType::StakeDelegate, 30'000), 30'000},
      {"withdraw stake", of_type(TransactionType::WithdrawStake, 0), 25'000},
      {"evm transfer", of_type(TransactionType::EvmTransfer, 9'000'000), 5'000},
      {"create token of 200 bytes", create, 10'000'027'000},
      {"mint-to (no surcharge)", mint_to, 25'000 + 10 * mint_to.token_op->size()},
  };
  for (const auto& c : cases) {
    auto r = required_compute_units(c.tx);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.required) << c.name;
  }
}

TEST(RequiredComputeUnits, TokenOpPayloadErrors) {
  Transaction t = of_type(TransactionType::TokenOp, 0);
  EXPECT_EQ(required_compute_units(t).error(), "TokenOp: missing token_op payload");
  t.token_op = Bytes{};
  EXPECT_EQ(required_compute_units(t).error(), "TokenOp: payload size 0 out of range [1, 16384]");
  t.token_op = Bytes(16'385, 0);
  EXPECT_EQ(required_compute_units(t).error(), "TokenOp: payload size 16385 out of range [1, 16384]");
  t.token_op = Bytes{99, 0, 0, 0};
  EXPECT_TRUE(required_compute_units(t).error().starts_with("TokenOp: invalid payload: "));
}

TEST(ComputeUnitEstimate, EvmBoundAndNoSurchargeOrError) {
  EXPECT_EQ(compute_unit_estimate(of_type(TransactionType::EvmContract, 1)), 30'000'000u);
  EXPECT_EQ(compute_unit_estimate(of_type(TransactionType::Transfer, 7'000)), 7'000u);
  Transaction t = of_type(TransactionType::TokenOp, 0);  // no payload: still an estimate
  EXPECT_EQ(compute_unit_estimate(t), 25'000u);
}

}  // namespace
}  // namespace velta::transaction
