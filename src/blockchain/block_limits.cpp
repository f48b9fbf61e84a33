#include "blockchain/block_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "blockchain/stored_block.hpp"
#include "blockchain/tx_canonical_limits.hpp"
#include "transaction/compute_units.hpp"

namespace velta::blockchain {
namespace {

constexpr std::uint64_t kBlockLimitsU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t block_limits_sat_add(std::uint64_t a, std::uint64_t b) { return b > kBlockLimitsU64Max - a ? kBlockLimitsU64Max : a + b; }

}  // namespace

std::uint64_t protocol_compute_units(const transaction::Transaction& tx) {
  using transaction::TransactionType;
  if (tx.transaction_type == TransactionType::EvmTransfer || tx.transaction_type == TransactionType::EvmContract) {
    return transaction::evm_compute_units(tx);
  }
  const std::uint64_t r = std::min(tx.compute_units, TxCanonicalLimits::kMaxComputeUnits);
  std::uint64_t floor = 25'000;
  switch (tx.transaction_type) {
    case TransactionType::Transfer:
      floor = 5'000;
      break;
    case TransactionType::Vote:
      floor = 10'000;
      break;
    case TransactionType::ContractDeploy:
      floor = block_limits_sat_add(500'000, tx.wasm ? tx.wasm->size() : 0);
      break;
    case TransactionType::ContractCall:
      floor = block_limits_sat_add(500'000, tx.vote_data ? tx.vote_data->size() : 0);
      break;
    case TransactionType::TokenOp: {
      const std::uint64_t len = tx.token_op ? tx.token_op->size() : 0;
      const std::uint64_t ten_len = len > kBlockLimitsU64Max / 10 ? kBlockLimitsU64Max : 10 * len;
      floor = block_limits_sat_add(25'000, ten_len);
      break;
    }
    default:
      break;
  }
  return std::max(r, floor);
}

Status check_block_resource_limits(const Block& block) {
  const auto count = block.transactions.size();
  if (count > BlockResourceLimits::kMaxTransactions) {
    return Err(fmt::format("block #{} has {} transactions, exceeds {}", block.index, count,
                           BlockResourceLimits::kMaxTransactions));
  }
  auto encoded = encode_compact_stored_block(block);
  if (!encoded) return Err(std::move(encoded).error());
  if (encoded->size() > BlockResourceLimits::kMaxCanonicalSize) {
    return Err(fmt::format("block #{} canonical size {} exceeds {} bytes", block.index, encoded->size(),
                           BlockResourceLimits::kMaxCanonicalSize));
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& tx = block.transactions[i];
    if (auto r = check_tx_canonical_limits(tx); !r) {
      return Err(fmt::format("block #{} transaction {} rejected: {}", block.index, i, r.error().to_string()));
    }
    const std::uint64_t cu = protocol_compute_units(tx);
    if (cu > kBlockLimitsU64Max - sum) return Err(fmt::format("block #{} compute-unit sum overflow", block.index));
    sum += cu;
    if (sum > BlockResourceLimits::kMaxComputeUnits) {
      return Err(fmt::format("block #{} protocol-derived CU {} exceeds {}", block.index, sum,
                             BlockResourceLimits::kMaxComputeUnits));
    }
  }
  return {};
}

}  // namespace velta::blockchain
