#include "tx_fabric/streamline.hpp"

#include <unordered_set>

#include "storage/chain_stand_ins.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

ByteView streamline_seed(std::string_view producer) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(producer.data()), producer.size());
}

std::size_t streamline_group_total(const std::vector<ExecutionGroup>& groups) {
  std::size_t n = 0;
  for (const auto& g : groups) n += g.txs.size();
  return n;
}

}  // namespace

std::vector<transaction::Transaction> drain_fabric_lanes(std::uint64_t limit) {
  auto fabric = global_tx_fabric();
  if (limit == 0 || !fabric) return {};
  const std::uint64_t slot = storage::current_slot();
  std::vector<transaction::Transaction> out;
  for (auto& e : fabric_drain_microbatches(*fabric, limit, ByteView(), slot)) out.push_back(std::move(e.tx));
  if (!out.empty()) VLOG_DEBUG(kStreamlineLogTarget, "[Fabric] Drained {} TXs from fabric lanes (slot={})", out.size(), slot);
  return out;
}

std::vector<ExecutionGroup> drain_fabric_for_slot(TxFabric* fabric, std::uint64_t limit, std::string_view producer,
                                                  std::uint64_t slot) {
  if (limit == 0 || fabric == nullptr) return {};
  const std::size_t pending = fabric_pending_total(*fabric);
  if (pending != 0) {
    VLOG_WARN(kStreamlineLogTarget, "[SL PRE-DRAIN] slot={} pending={} about to call fabric.drain_for_block_grouped",
              slot, pending);
  }
  auto groups = fabric_drain_conflict_groups(*fabric, limit, streamline_seed(producer), slot);
  const std::size_t drained = streamline_group_total(groups);
  if (pending != 0 || drained != 0) {
    VLOG_WARN(kStreamlineLogTarget, "[SL DRAIN] slot={} pending_before={} drained={} groups={} limit={}", slot, pending,
              drained, groups.size(), limit);
  }
  if (!groups.empty()) {
    VLOG_DEBUG(kStreamlineLogTarget, "[Fabric] Drained {} TXs in {} execution groups (slot={})", drained,
               groups.size(), slot);
  }
  return groups;
}

std::vector<ExecutionGroup> drain_fabric_for_slot(std::uint64_t limit, std::string_view producer, std::uint64_t slot) {
  return drain_fabric_for_slot(global_tx_fabric().get(), limit, producer, slot);
}

std::vector<ExecutionGroup> drain_fabric_shard(TxFabric* fabric, std::uint16_t shard, std::uint64_t limit,
                                               std::string_view producer, std::uint64_t slot) {
  if (limit == 0 || fabric == nullptr) return {};
  auto groups = fabric_drain_shard_groups(*fabric, shard, limit, streamline_seed(producer), slot);
  const std::size_t drained = streamline_group_total(groups);
  if (drained != 0) {
    VLOG_WARN(kStreamlineLogTarget, "[SL DRAIN SHARD] slot={} shard={} drained={} groups={} limit={}", slot, shard,
              drained, groups.size(), limit);
  }
  return groups;
}

std::vector<ExecutionGroup> drain_fabric_shard(std::uint16_t shard, std::uint64_t limit, std::string_view producer,
                                               std::uint64_t slot) {
  return drain_fabric_shard(global_tx_fabric().get(), shard, limit, producer, slot);
}

std::vector<transaction::Transaction> take_all_pending() {
  auto fabric = global_tx_fabric();
  if (!fabric) return {};
  std::vector<transaction::Transaction> out;
  for (LaneSet* set : fabric->all_lane_sets()) {
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      for (auto& e : set->lane(static_cast<FabricLane>(i)).lane_remove_if([](const FabricEntry&) { return true; })) {
        out.push_back(std::move(e.tx));
      }
    }
  }
  return out;
}

bool forget_transaction(const std::string& key) {
  auto fabric = global_tx_fabric();
  if (!fabric) return false;
  const std::unordered_set<std::string> keys{key};
  bool any = false;
  for (LaneSet* set : fabric->all_lane_sets()) {
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      any = !set->lane(static_cast<FabricLane>(i)).lane_remove_hashes(keys).empty() || any;
    }
  }
  return any;
}

}  // namespace velta::tx_fabric
