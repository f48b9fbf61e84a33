#pragma once
// What a transaction takes from its sender's balance; admission and execution both check a
// balance against it.
#include "transaction/transaction.hpp"
#include "util/u128.hpp"

namespace velta::transaction {

// The fee, and the amount for every kind but stake undelegation, stake withdrawal and validator
// exit; saturating.
inline u128 sender_debit(const Transaction& tx) {
  switch (tx.transaction_type) {
    case TransactionType::StakeUndelegate:
    case TransactionType::ValidatorExit:
    case TransactionType::WithdrawStake:
      return tx.fee;
    default:
      return saturating_add(static_cast<u128>(tx.fee), tx.amount);
  }
}

}  // namespace velta::transaction
