#pragma once
// The deterministic minimum fee of a transaction in tessel, or the TokenOp payload error.
// Interim home until transaction admission provides it; the block-level checks call it here.
#include <cstdint>

#include "blockchain/error.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

Result<std::uint64_t, BlockchainError> required_compute_units(const transaction::Transaction& tx);

}  // namespace velta::blockchain
