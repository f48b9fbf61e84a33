#pragma once
// Drops repeated transactions from a block being produced, before its roots are computed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transaction/transaction.hpp"

namespace velta::blockchain {

// Keeps the first transaction of every canonical_tx_hash, in order; returns the number
// dropped (warning with the first dropped identity when any). Fewer than two: 0.
std::size_t dedup_block_transactions(std::uint64_t slot, std::vector<transaction::Transaction>& transactions);

}  // namespace velta::blockchain
