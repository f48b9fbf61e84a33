#pragma once
// The narrow repair gates used when no quorum checkpoint exists: a staked source whose tip is
// ahead may trigger fork repair when enough distinct staked validators report the same tip
// (or, when the node lags the wall clock, one does); a fetched batch may be applied as a
// repair when enough distinct staked validators serve its first new block. Both only read and
// probe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "sync/repair_sources.hpp"
#include "sync/sync_peers.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::sync {

inline constexpr std::uint64_t kMinTipWitnessesDefault = 2;
inline constexpr std::uint64_t kNoQuorumWallLagDefaultSlots = 128;
inline constexpr std::uint64_t kFinalizedRepairMinSlotAdvantageDefault = 32;

// VELTA_NO_QUORUM_REPAIR_MIN_TIP_WITNESSES, at least 2 (default 2).
std::uint64_t min_tip_witnesses();
// VELTA_NO_QUORUM_REPAIR_WALL_LAG_SLOTS (default 128; 0 accepted).
std::uint64_t no_quorum_repair_wall_lag_slots();
// VELTA_NO_QUORUM_FINALIZED_REPAIR_MIN_SLOT_ADVANTAGE (default 32, no clamp).
std::uint64_t finalized_repair_min_slot_advantage();
// VELTA_DISABLE_NO_QUORUM_TIP_REPAIR / VELTA_DISABLE_CORROBORATED_BATCH_REPAIR: exactly "1",
// "true" or "TRUE".
bool no_quorum_tip_repair_disabled();
bool corroborated_batch_repair_disabled();

runtime::Task<bool> no_quorum_repair_allowed(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                             std::vector<SyncPeerCandidate> candidates,
                                             std::optional<std::string> source_hint, std::uint64_t local_tip_slot,
                                             SyncRepairSources sources);
runtime::Task<bool> no_quorum_repair_allowed(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                             std::vector<SyncPeerCandidate> candidates,
                                             std::optional<std::string> source_hint, std::uint64_t local_tip_slot);

runtime::Task<bool> corroborated_repair_allowed(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                                std::vector<SyncPeerCandidate> candidates,
                                                std::vector<blockchain::Block> batch,
                                                std::optional<std::string> source_hint, std::uint64_t from_slot,
                                                SyncRepairSources sources);
runtime::Task<bool> corroborated_repair_allowed(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                                std::vector<SyncPeerCandidate> candidates,
                                                std::vector<blockchain::Block> batch,
                                                std::optional<std::string> source_hint, std::uint64_t from_slot);

}  // namespace velta::sync
