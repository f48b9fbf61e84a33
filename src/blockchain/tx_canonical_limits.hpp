#pragma once
// STAND-IN for the deterministic structural check of one transaction (block execution
// owns the full rule set: per-type field rules, payload sizes, TokenOp authority). This
// one holds the limits admission relies on, with their texts: canonical size, access-list
// sizes, the compute-unit ceiling, a non-zero Transfer amount and the minimum fee.
#include <cstdint>

#include "blockchain/error.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t kMaxTxCanonicalSize = 393'216;
inline constexpr std::size_t kMaxAccountAccessEntries = 64;
inline constexpr std::size_t kMaxKvAccessEntries = 128;

// Byte length of the transaction's compact record, counted without encoding it.
std::uint64_t transaction_canonical_size(const transaction::Transaction& tx);

// Success, or a Validation error naming the first limit the transaction breaks.
Result<void, BlockchainError> check_tx_canonical_limits(const transaction::Transaction& tx);

}  // namespace velta::blockchain
