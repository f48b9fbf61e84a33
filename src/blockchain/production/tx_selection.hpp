#pragma once
// Which transactions a produced block carries and in which order: the fabric drain (shard by
// shard or whole), then the sharding filter, the policy filter, the byte and compute-unit
// caps, the EVM nonce filter, the recent-blockhash filter, the expiry filter and in-block
// de-duplication, and finally the parallel execution groups.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/streamline.hpp"

namespace velta::storage {
class Database;
}

namespace velta::blockchain::production {

using transaction::Transaction;
using TxList = std::vector<Transaction>;
using GroupOffsets = std::optional<std::vector<std::uint64_t>>;

inline constexpr std::uint64_t kBlockPayloadLimit = 458'752;
inline constexpr std::uint64_t kBlockPayloadHeader = 8;
inline constexpr std::uint64_t kBlockComputeUnitCap = 240'000'000;

// ---- Pure steps ------------------------------------------------------------------------------

// Pass one of the per-shard drain: max(cap / N, 1) per shard, the last shard
// max(cap - (N-1) * per, 1).
std::vector<std::uint64_t> shard_pass_one_budgets(std::uint64_t cap, std::uint16_t shards);
// Pass two visits shards starting at slot mod N.
std::vector<std::uint16_t> shard_pass_two_order(std::uint64_t slot, std::uint16_t shards);

// The compute units a transaction is counted with against the block's cap (EVM types:
// transaction::evm_compute_units).
std::uint64_t estimated_block_compute_units(const Transaction& tx);

// The size a transaction takes in the block payload: its compact encoding, plus 5 with
// VELTA_COMPACT_BLOCK_WIRE on.
std::uint64_t block_payload_tx_size(const Transaction& tx, bool compact_wire);

struct CapSplit {
  TxList included;
  TxList set_aside;
};
// First-fit packing under the payload limit (starting at the 8-byte header).
CapSplit apply_byte_cap(TxList txs, const std::function<std::uint64_t(const Transaction&)>& size_of);
// First-fit packing under the compute-unit cap.
CapSplit apply_compute_cap(TxList txs, const std::function<std::uint64_t(const Transaction&)>& units_of);
// Drops transactions whose last_valid_slot is set and below `slot`; returns how many went.
std::size_t apply_expiry_filter(std::uint64_t slot, TxList& txs);

struct Regrouped {
  TxList txs;
  GroupOffsets offsets;  // running end offsets; nothing when no group results
  std::size_t groups = 0;
};
// Conflict groups of the list, flattened in group order.
Regrouped rederive_parallel_groups(TxList txs);
// Flattens drained groups, recording the running end offset after each group.
Regrouped flatten_groups(std::vector<tx_fabric::ExecutionGroup> groups);

// ---- The stage --------------------------------------------------------------------------------

// What selection reaches outside itself; empty members read as absent.
struct SelectionServices {
  std::shared_ptr<tx_fabric::TxFabric> fabric;
  bool ingress_ready = false;
  // The RuridaZeze drain (drain_streamline_for_block).
  std::function<TxList(std::uint64_t)> streamline_drain;
  // Re-enqueue into the fabric at the slot manager's current slot.
  std::function<void(TxList)> return_to_fabric;
  // Sharding: nothing while no sharding state exists; else whether a sender is own-shard.
  std::function<std::optional<bool>(const std::string&)> own_shard_sender;
  // The EVM nonce filter: the kept list and the deferred ones.
  std::function<std::pair<TxList, TxList>(std::uint64_t slot, TxList)> evm_nonce_filter;
  // The recent-blockhash check of one transaction with the chain view held.
  std::function<Status(const Transaction&, std::uint64_t slot, const Blockchain* chain)> recent_blockhash;
  bool compact_wire = false;
  bool shard_partitioned = true;
  // One shard's drain; tx_fabric::drain_fabric_shard when empty.
  std::function<std::vector<tx_fabric::ExecutionGroup>(tx_fabric::TxFabric&, std::uint16_t shard, std::uint64_t budget,
                                                       std::string_view producer, std::uint64_t slot)>
      drain_shard;
};

// The node's: the process fabric and ingress, shard_fabric_enqueue at the current slot, no
// sharding state, the nonce filter keeping the list, the recent-blockhash rule over the
// chain view and `database`, VELTA_COMPACT_BLOCK_WIRE and
// VELTA_ENABLE_SHARD_PARTITIONED_BLOCK_BUILDER.
SelectionServices node_selection_services(std::shared_ptr<storage::Database> database);

// VELTA_ENABLE_SHARD_PARTITIONED_BLOCK_BUILDER: off for "0", "false", "no", "off" after
// lowercasing; on otherwise.
bool shard_partitioned_builder_enabled();

struct Selection {
  TxList txs;
  GroupOffsets offsets;
  // Every transaction this call took out of the fabric or the pipeline, for the caller's
  // return guard (selection itself already gave back the ones it set aside).
  std::size_t drained = 0;
};

runtime::Task<Selection> select_block_transactions(std::uint64_t slot, std::string parent_hash, std::uint64_t cap,
                                                   std::shared_ptr<ChainLock> chain_state,
                                                   const SelectionServices& services);

}  // namespace velta::blockchain::production
