#pragma once
// Resource limits of a whole block: transaction count, canonical size, the per-transaction
// structural limits and the protocol-derived compute units.
#include <cstdint>
#include <string>

#include "blockchain/block.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

struct BlockResourceLimits {
  static constexpr std::uint64_t kMaxTransactions = 50'000;
  static constexpr std::uint64_t kMaxCanonicalSize = 524'288;
  static constexpr std::uint64_t kMaxComputeUnits = 480'000'000;
};

// The compute units the block limit charges for one transaction; EVM transactions count
// transaction::evm_compute_units.
std::uint64_t protocol_compute_units(const transaction::Transaction& tx);

// Nothing, or the text refusing the block.
Status check_block_resource_limits(const Block& block);

}  // namespace velta::blockchain
