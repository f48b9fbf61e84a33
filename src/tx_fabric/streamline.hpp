#pragma once
// The block producer's end of the fabric: per-slot drains grouped into execution groups
// (whole fabric or one shard), the plain lane drain of the transaction layer, and the
// take-all and forget calls of the pre-execution loop. Every call reaches the process-wide
// fabric and does nothing (empty list, false) while it is not initialised. The admission end,
// route_fabric_transaction, lives with the ingress (ruridazeze.hpp).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transaction/transaction.hpp"
#include "tx_fabric/conflict.hpp"
#include "tx_fabric/fabric.hpp"

namespace velta::tx_fabric {

inline constexpr std::string_view kStreamlineLogTarget = "velta_blockchain::streamline";

using ExecutionGroup = ConflictGroup;

// Up to `limit` scheduled transactions for the current slot, without a producer seed.
std::vector<transaction::Transaction> drain_fabric_lanes(std::uint64_t limit);

// The whole fabric's grouped drain for `slot`, seeded with `producer` (the parent hash of
// the block being built).
std::vector<ExecutionGroup> drain_fabric_for_slot(TxFabric* fabric, std::uint64_t limit, std::string_view producer,
                                                  std::uint64_t slot);
std::vector<ExecutionGroup> drain_fabric_for_slot(std::uint64_t limit, std::string_view producer, std::uint64_t slot);

// One shard's grouped drain.
std::vector<ExecutionGroup> drain_fabric_shard(TxFabric* fabric, std::uint16_t shard, std::uint64_t limit,
                                               std::string_view producer, std::uint64_t slot);
std::vector<ExecutionGroup> drain_fabric_shard(std::uint16_t shard, std::uint64_t limit, std::string_view producer,
                                               std::uint64_t slot);

// Everything the fabric holds, taken out: the main lanes in lane order, then every shard's.
std::vector<transaction::Transaction> take_all_pending();
// Removes every entry kept under `key` (the transaction hash) in the main lanes and every
// shard; true when one went.
bool forget_transaction(const std::string& key);

}  // namespace velta::tx_fabric
