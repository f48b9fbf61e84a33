#include "sync/checkpoint_evidence.hpp"

#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "sync/history_source.hpp"
#include "sync/join_all.hpp"
#include "sync/peer_probes.hpp"
#include "sync/quic_sync.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

constexpr const char* kObservationPaths[] = {"/health", "/slot", "/api/chain_info"};

std::string_view trim_entry(std::string_view text) { return util::trim_white_space(text); }

}  // namespace

std::set<std::string> extra_peer_addresses(std::string_view value) {
  std::set<std::string> out;
  for (;;) {
    const auto comma = value.find(',');
    std::string_view entry = trim_entry(value.substr(0, comma));
    if (const auto at = entry.rfind('@'); at != std::string_view::npos) entry = trim_entry(entry.substr(at + 1));
    if (!entry.empty()) out.emplace(entry);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::set<std::string> extra_peer_addresses() {
  auto value = util::env_text("VELTA_SYNC_HTTP_EXTRA_PEERS");
  return value ? extra_peer_addresses(*value) : std::set<std::string>{};
}

runtime::Task<std::optional<SourceObservation>> probe_history_source(std::string address,
                                                                     std::optional<std::string> hint,
                                                                     std::string own_id,
                                                                     std::shared_ptr<const node::NodeConfig> config,
                                                                     StakeMap stake_map, bool extra_peer,
                                                                     SyncRepairSources sources) {
  auto resolved = co_await resolve_history_source_validator(config, address, hint, std::move(stake_map), sources);
  SourceObservation observation;
  observation.http_address = address;
  if (resolved) {
    observation.identity = resolved->identity;
    observation.stake = resolved->stake;
  } else if (extra_peer) {
    observation.identity = hint.value_or(address);
  } else {
    co_return std::nullopt;
  }
  if (observation.identity == own_id) co_return std::nullopt;
  if (observation.stake == 0 && !extra_peer) co_return std::nullopt;
  std::optional<SlotHash> tip;
  for (const char* path : kObservationPaths) {
    auto reply = co_await curl_json_probe(address, path, kHistoryProbeTimeout);
    if (!reply) continue;
    if (auto finalized = finalized_checkpoint_from_status(*reply)) {
      observation.slot = finalized->slot;
      observation.hash = std::move(finalized->hash);
      observation.finalized = true;
      co_return observation;
    }
    if (!tip) tip = tip_from_status(*reply);
  }
  if (!tip) co_return std::nullopt;
  observation.slot = tip->slot;
  observation.hash = std::move(tip->hash);
  co_return observation;
}

runtime::Task<std::vector<std::optional<SourceObservation>>> probe_history_sources(
    std::vector<HistoryProbe> probes, std::string own_id, std::shared_ptr<const node::NodeConfig> config,
    StakeMap stake_map, SyncRepairSources sources) {
  std::vector<runtime::Task<std::optional<SourceObservation>>> tasks;
  tasks.reserve(probes.size());
  for (auto& probe : probes) {
    tasks.push_back(probe_history_source(std::move(probe.address), std::move(probe.hint), own_id, config, stake_map,
                                         probe.extra_peer, sources));
  }
  co_return co_await join_all(std::move(tasks));
}

runtime::Task<std::optional<std::pair<SlotHash, std::uint64_t>>> query_historical_checkpoint(
    SourceObservation observation, std::uint64_t slot, std::shared_ptr<const LocalSlotMap> local_slots) {
  std::string hash;
  if (slot == observation.slot) {
    hash = observation.hash;
  } else if (!observation.http_address) {
    if (!local_slots) co_return std::nullopt;
    auto it = local_slots->find(slot);
    if (it == local_slots->end()) co_return std::nullopt;
    hash = it->second;
  } else {
    const std::uint64_t to = slot == std::numeric_limits<std::uint64_t>::max() ? slot : slot + 1;
    auto blocks = co_await fetch_blocks_with_fallback(*observation.http_address, slot, to);
    if (!blocks) {
      VLOG_DEBUG(kSyncLogTarget, "[REORG QUORUM] Could not query historical checkpoint slot={} from {}: {}", slot,
                 *observation.http_address, blocks.error());
      co_return std::nullopt;
    }
    for (const auto& block : *blocks) {
      if (block.slot != slot) continue;
      if (block_proves_hash(block, block.hash)) hash = block.hash;
      break;
    }
  }
  if (hash.empty()) co_return std::nullopt;
  co_return std::pair<SlotHash, std::uint64_t>{SlotHash{slot, std::move(hash)}, observation.stake};
}

runtime::Task<std::vector<std::optional<std::pair<SlotHash, std::uint64_t>>>> query_historical_checkpoints(
    std::vector<SourceObservation> observations, std::uint64_t slot, std::shared_ptr<const LocalSlotMap> local_slots) {
  std::vector<runtime::Task<std::optional<std::pair<SlotHash, std::uint64_t>>>> tasks;
  tasks.reserve(observations.size());
  for (auto& observation : observations) tasks.push_back(query_historical_checkpoint(std::move(observation), slot, local_slots));
  co_return co_await join_all(std::move(tasks));
}

bool chain_reaches_checkpoint(const std::vector<blockchain::Block>& blocks, const QuorumCheckpoint& checkpoint) {
  if (blocks.empty()) return false;
  std::unordered_map<std::string_view, std::size_t> by_hash;
  for (std::size_t i = 0; i < blocks.size(); ++i) by_hash[blocks[i].hash] = i;
  std::size_t at = blocks.size() - 1;
  for (std::size_t steps = 0; steps < blocks.size(); ++steps) {
    const auto& block = blocks[at];
    if (block.slot == checkpoint.slot && block.hash == checkpoint.hash && !block.is_snapshot_stub) return true;
    if (block.slot < checkpoint.slot || block.previous_hash.empty()) return false;
    auto parent = by_hash.find(block.previous_hash);
    if (parent == by_hash.end()) return false;
    at = parent->second;
  }
  return false;
}

runtime::Task<bool> checkpoint_on_canonical_path(std::shared_ptr<blockchain::ChainLock> chain,
                                                 std::shared_ptr<const ObservationMap> observations,
                                                 QuorumCheckpoint checkpoint) {
  std::vector<blockchain::Block> blocks;
  {
    auto guard = co_await chain->read();
    blocks = blockchain::chain_lineage_copy(*guard);
  }
  if (chain_reaches_checkpoint(blocks, checkpoint)) co_return true;
  if (!observations) co_return false;
  for (const auto& entry : *observations) {
    const SourceObservation& observation = entry.second;
    if (observation.stake == 0 || !observation.http_address) continue;
    if (co_await verify_peer_checkpoint(*observation.http_address, checkpoint)) co_return true;
  }
  co_return false;
}

}  // namespace velta::sync
