// The sender's debit that admission and execution both check a balance against.
#include <gtest/gtest.h>

#include "transaction/sender_debit.hpp"

namespace velta::transaction {
namespace {

TEST(SenderDebit, FeeAloneForStakeReturnsFeePlusAmountOtherwiseSaturating) {
  struct Case {
    TransactionType type;
    u128 amount;
    std::uint64_t fee;
    u128 debit;
  };
  const Case cases[] = {
      {TransactionType::Transfer, 100, 5, 105},
      {TransactionType::StakeDelegate, 100, 5, 105},
      {TransactionType::StakeUndelegate, 100, 5, 5},
      {TransactionType::WithdrawStake, 100, 5, 5},
      {TransactionType::ValidatorExit, 100, 5, 5},
      {TransactionType::Transfer, kU128Max - 1, 5, kU128Max},
  };
  for (const auto& c : cases) {
    Transaction tx;
    tx.transaction_type = c.type;
    tx.amount = c.amount;
    tx.fee = c.fee;
    EXPECT_EQ(sender_debit(tx), c.debit) << static_cast<int>(c.type);
  }
}

}  // namespace
}  // namespace velta::transaction
