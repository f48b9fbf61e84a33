#include "blockchain/required_compute_units.hpp"

#include <algorithm>
#include <limits>

#include "blockchain/tx_canonical_limits.hpp"

namespace velta::blockchain {
namespace {

std::uint64_t rcu_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t rcu_saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

Result<std::uint64_t, BlockchainError> required_compute_units(const transaction::Transaction& tx) {
  using transaction::TransactionType;
  const std::uint64_t c = std::min(tx.compute_units, TxCanonicalLimits::kMaxComputeUnits);
  switch (tx.transaction_type) {
    case TransactionType::EvmTransfer:
    case TransactionType::EvmContract:
      return std::uint64_t{5'000};
    case TransactionType::Transfer:
      return std::max<std::uint64_t>(c, 5'000);
    case TransactionType::Vote:
      return std::max<std::uint64_t>(c, 10'000);
    case TransactionType::ContractDeploy:
      return std::max<std::uint64_t>(c, tx.wasm ? rcu_saturating_add(500'000, tx.wasm->size()) : 500'000);
    case TransactionType::ContractCall:
      return std::max<std::uint64_t>(c, tx.vote_data ? rcu_saturating_add(500'000, tx.vote_data->size()) : 500'000);
    case TransactionType::TokenOp: {
      std::uint64_t need = std::max<std::uint64_t>(
          c, tx.token_op ? rcu_saturating_add(25'000, rcu_saturating_mul(10, tx.token_op->size())) : 25'000);
      auto ix = parse_token_op_payload(tx);
      if (!ix) return Err(std::move(ix).error());
      if (std::holds_alternative<contract::token::InitializeMint>(*ix) ||
          std::holds_alternative<contract::token::CreateToken>(*ix)) {
        need = rcu_saturating_add(need, 10'000'000'000ULL);
      }
      return need;
    }
    default:
      return std::max<std::uint64_t>(c, 25'000);
  }
}

}  // namespace velta::blockchain
