#pragma once
// The evidence the reorg quorum proof weighs: the checkpoint one history source reports, the
// hash one source holds at an earlier slot, and whether a checkpoint lies on the local chain's
// parent-linked path or is served by a staked source. Nothing here fails or keeps state.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "sync/repair_sources.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::sync {

// What one history source reports to the proof.
struct SourceObservation {
  std::string identity;
  std::string hash;
  std::optional<std::string> http_address;  // none only for the node's own observation
  std::uint64_t slot = 0;
  std::uint64_t stake = 0;  // 0 for an extra peer that does not resolve to a validator
  bool finalized = false;   // from the finalized fields, else from the tip fields
  bool operator==(const SourceObservation&) const = default;
};

// Identity -> observation.
using ObservationMap = std::map<std::string, SourceObservation>;
// Local slot -> hash, for the node's own historical answers.
using LocalSlotMap = std::map<std::uint64_t, std::string>;

// The bare addresses of VELTA_SYNC_HTTP_EXTRA_PEERS: each ","-separated entry trimmed, the text
// after its last "@" trimmed again, empty ones dropped.
std::set<std::string> extra_peer_addresses(std::string_view value);
std::set<std::string> extra_peer_addresses();

// The source's finalized checkpoint from /health, /slot or /api/chain_info (the first that
// carries one), else the first tip it reports, under the validator it resolves to. An
// unresolved extra peer speaks under its hint (else its address) with stake 0; any other
// unresolved source, this node's own identity and a zero-stake non-extra source yield nothing.
runtime::Task<std::optional<SourceObservation>> probe_history_source(std::string address,
                                                                     std::optional<std::string> hint,
                                                                     std::string own_id,
                                                                     std::shared_ptr<const node::NodeConfig> config,
                                                                     StakeMap stake_map, bool extra_peer,
                                                                     SyncRepairSources sources);

// One prepared probe_history_source call.
struct HistoryProbe {
  std::string address;
  std::optional<std::string> hint;
  bool extra_peer = false;
};
// Every probe at once inside the calling task; the observations in probe order.
runtime::Task<std::vector<std::optional<SourceObservation>>> probe_history_sources(
    std::vector<HistoryProbe> probes, std::string own_id, std::shared_ptr<const node::NodeConfig> config,
    StakeMap stake_map, SyncRepairSources sources);

// The (slot, hash, stake) the observation's source holds at `slot`: the observation itself at
// its own slot, the local slot map for the node's own observation, else one block fetch whose
// block proves its hash.
runtime::Task<std::optional<std::pair<SlotHash, std::uint64_t>>> query_historical_checkpoint(
    SourceObservation observation, std::uint64_t slot, std::shared_ptr<const LocalSlotMap> local_slots);

// query_historical_checkpoint for every observation at once inside the calling task; the
// answers in observation order.
runtime::Task<std::vector<std::optional<std::pair<SlotHash, std::uint64_t>>>> query_historical_checkpoints(
    std::vector<SourceObservation> observations, std::uint64_t slot, std::shared_ptr<const LocalSlotMap> local_slots);

// Walks `blocks` (chain order, tip last) from the tip along parent links: true when it meets
// the checkpoint's block (not a snapshot stub) before going below its slot.
bool chain_reaches_checkpoint(const std::vector<blockchain::Block>& blocks, const QuorumCheckpoint& checkpoint);

// The checkpoint is on the local parent-linked path (the chain lock is held only to copy), or
// a staked source of `observations` serves its block.
runtime::Task<bool> checkpoint_on_canonical_path(std::shared_ptr<blockchain::ChainLock> chain,
                                                 std::shared_ptr<const ObservationMap> observations,
                                                 QuorumCheckpoint checkpoint);

}  // namespace velta::sync
