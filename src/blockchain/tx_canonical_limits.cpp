#include "blockchain/tx_canonical_limits.hpp"

#include <fmt/core.h>

#include "transaction/compute_units.hpp"

namespace velta::blockchain {
namespace {

BlockchainError limits_error(std::string text) {
  return BlockchainError(BlockchainErrorKind::Validation, std::move(text));
}

template <class T>
std::uint64_t limits_optional_size(const std::optional<T>& v) {
  return v ? 9 + v->size() : 1;
}

}  // namespace

std::uint64_t transaction_canonical_size(const transaction::Transaction& tx) {
  std::uint64_t n = 145;
  n += tx.from.size() + tx.to.size() + tx.signature.size() + tx.public_key.size() + tx.tx_hash.size();
  n += limits_optional_size(tx.processor) + limits_optional_size(tx.wasm) + limits_optional_size(tx.vote_data) +
       limits_optional_size(tx.token_op);
  if (tx.idempotency_key) n += 32;
  for (const auto& k : tx.read_set) n += 8 + k.size();
  n += 8;
  for (const auto& k : tx.write_set) n += 8 + k.size();
  n += 8;
  for (const auto& kv : tx.kv_access_list) n += 17 + kv.contract.size() + kv.key.size();
  return n;
}

Result<void, BlockchainError> check_tx_canonical_limits(const transaction::Transaction& tx) {
  if (auto size = transaction_canonical_size(tx); size > kMaxTxCanonicalSize) {
    return Err(limits_error(fmt::format("transaction canonical size {} exceeds {} bytes", size, kMaxTxCanonicalSize)));
  }
  if (auto n = tx.read_set.size() + tx.write_set.size(); n > kMaxAccountAccessEntries) {
    return Err(limits_error(
        fmt::format("transaction account access list has {} entries, exceeds {}", n, kMaxAccountAccessEntries)));
  }
  if (auto n = tx.kv_access_list.size(); n > kMaxKvAccessEntries) {
    return Err(limits_error(fmt::format("transaction KV access list has {} entries, exceeds {}", n, kMaxKvAccessEntries)));
  }
  if (tx.compute_units > transaction::kMaxComputeUnitsPerTx) {
    return Err(limits_error(fmt::format("declared compute_units {} exceeds per-transaction maximum {}", tx.compute_units,
                                        transaction::kMaxComputeUnitsPerTx)));
  }
  if (tx.transaction_type == transaction::TransactionType::Transfer && tx.amount == 0) {
    return Err(limits_error("Transfer: amount must be greater than zero"));
  }
  auto required = transaction::required_compute_units(tx);
  if (!required) return Err(limits_error(std::move(required).error()));
  if (tx.fee < *required) {
    return Err(limits_error(
        fmt::format("transaction fee {} is below deterministic consensus minimum {}", tx.fee, *required)));
  }
  return {};
}

}  // namespace velta::blockchain
